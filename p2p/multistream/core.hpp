#pragma once
// multistream-select 1.0.0 negotiation, both roles, without I/O: feed the
// peer's bytes with on_bytes(), send what take_output() returns, and look at
// state(). Bytes that arrive after the negotiation ended belong to the chosen
// protocol: take_remaining() hands them over. Single-threaded.
//
// The dialer is lazy when it has exactly one protocol and Settings::lazy is
// set: start() then yields the header and the proposal together and the
// caller may send protocol data right behind them without waiting; the
// confirmation is checked when the first reply arrives.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/multistream/codec.hpp"

namespace p2p::multistream {

struct Settings {
  std::size_t max_message_size = 1024;  // one protocol line, newline included
  std::size_t max_proposals = 32;       // listener: refusals before giving up
  bool lazy = true;                     // dialer: don't wait for the confirmation
};

enum class State { kNegotiating, kSelected, kFailed };

class Dialer {
 public:
  Dialer(std::vector<std::string> protocols, Settings s = {});

  // The first bytes to send. Call once.
  base::Bytes start();
  // True when the caller may write protocol data now (lazy single proposal).
  bool may_send_early() const { return lazy_; }

  void on_bytes(base::BytesView in);
  // The peer closed its side: fails an unfinished negotiation.
  void on_eof();
  base::Bytes take_output() { return std::move(out_); }
  base::Bytes take_remaining() { return std::move(buf_); }

  State state() const { return state_; }
  const std::string& selected() const { return selected_; }
  Errc error() const { return error_; }

 private:
  void fail(Errc e);
  std::vector<std::string> protocols_;
  Settings s_;
  bool lazy_ = false;
  bool header_seen_ = false;
  std::size_t next_ = 0;  // index of the proposal awaiting an answer
  base::Bytes buf_, out_;
  State state_ = State::kNegotiating;
  std::string selected_;
  Errc error_ = Errc::kClosed;
};

class Listener {
 public:
  // `supported` answers whether a proposed protocol is served here.
  Listener(std::function<bool(const std::string&)> supported, Settings s = {});

  void on_bytes(base::BytesView in);
  void on_eof();
  base::Bytes take_output() { return std::move(out_); }
  base::Bytes take_remaining() { return std::move(buf_); }

  State state() const { return state_; }
  const std::string& selected() const { return selected_; }
  Errc error() const { return error_; }

 private:
  void fail(Errc e);
  std::function<bool(const std::string&)> supported_;
  Settings s_;
  bool header_seen_ = false;
  std::size_t refused_ = 0;
  base::Bytes buf_, out_;
  State state_ = State::kNegotiating;
  std::string selected_;
  Errc error_ = Errc::kClosed;
};

}  // namespace p2p::multistream
