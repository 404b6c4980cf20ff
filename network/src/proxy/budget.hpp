#pragma once
// Budgets of inbound proxy request bytes in flight: per sending peer and in
// all. A request's bytes count from the moment its length prefix is read
// until its exchange ends (response written, failed or timed out), so one
// peer cannot pile up gigabytes of requests across streams and connections,
// and every peer together cannot exhaust the node. A request that does not
// fit is answered at once with the overload reply; other peers' requests
// keep being served.
// Node thread only (not thread-safe).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "p2p/core/peer_id.hpp"

namespace network::proxy {

struct InboundBudgetSettings {
  std::size_t per_peer = std::size_t{64} << 20;  // 64 MiB
  std::size_t total = std::size_t{512} << 20;    // 512 MiB
};

class InboundBudget {
  struct State {
    InboundBudgetSettings s;
    std::size_t total = 0;
    std::map<p2p::PeerId, std::size_t> per_peer;
  };

 public:
  // Bytes held by one request; given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : st_(std::move(o.st_)), peer_(std::move(o.peer_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        peer_ = std::move(o.peer_);
        bytes_ = o.bytes_;
        o.bytes_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class InboundBudget;
    Lease(std::shared_ptr<State> st, p2p::PeerId peer, std::size_t bytes)
        : st_(std::move(st)), peer_(std::move(peer)), bytes_(bytes) {}
    std::shared_ptr<State> st_;
    p2p::PeerId peer_;
    std::size_t bytes_ = 0;
  };

  explicit InboundBudget(InboundBudgetSettings s = {}) : st_(std::make_shared<State>(State{s, 0, {}})) {}

  // A lease of `bytes` for `peer`, or nothing when either budget would be exceeded.
  std::optional<Lease> try_take(const p2p::PeerId& peer, std::size_t bytes);
  std::size_t in_flight() const { return st_->total; }
  std::size_t in_flight(const p2p::PeerId& peer) const;
  const InboundBudgetSettings& settings() const { return st_->s; }

 private:
  std::shared_ptr<State> st_;
};

// The reply a provider gives when it cannot take a request, by the request's
// first byte: 0xF4 for a stream open or poll (0x13, 0x14), else a buffered
// serve body holding one error frame "provider overloaded, retry".
base::Bytes overload_reply(std::optional<std::uint8_t> kind);

}  // namespace network::proxy
