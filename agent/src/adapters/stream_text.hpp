#pragma once
// The text side of a streamed chat, shared by the engine adapters: reasoning
// and answer pieces go to `on_chunk` in order, reasoning wrapped in
// "<think>" ... "</think>\n\n" (a bare "</think>" when the answer ends while
// still reasoning).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/src/adapter/engine.hpp"

namespace agent {

class PieceSink {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PieceSink(const OnChunk& on_chunk) : on_chunk_(on_chunk) {}

  // One non-empty piece of reasoning text.
  void reasoning(std::string_view text) {
    note_piece();
    if (!in_think_) on_chunk_("<think>");
    on_chunk_(text);
    in_think_ = true;
  }
  // One non-empty piece of the answer.
  void content(std::string_view text) {
    note_piece();
    if (in_think_) {
      on_chunk_("</think>\n\n");
      in_think_ = false;
    }
    on_chunk_(text);
  }
  // After the last piece of a stream that completed.
  void finish() {
    if (in_think_) on_chunk_("</think>");
    in_think_ = false;
  }

  std::uint64_t pieces() const { return pieces_; }
  // When the first piece (of either kind) arrived.
  const std::optional<Clock::time_point>& first_piece() const { return first_; }

 private:
  void note_piece() {
    if (!first_) first_ = Clock::now();
    ++pieces_;
  }
  const OnChunk& on_chunk_;
  bool in_think_ = false;
  std::uint64_t pieces_ = 0;
  std::optional<Clock::time_point> first_;
};

}  // namespace agent
