#pragma once
// Sans-I/O DCUtR. On a relayed connection the peer that accepted it (the
// initiator) opens the stream and sends CONNECT with its addresses, measures
// the time to the peer's CONNECT, sends SYNC and dials half that time later;
// the other side (the responder) answers CONNECT with its own addresses and
// dials at once when SYNC arrives. Both dial the other's addresses at about
// the same moment (simultaneous open). Up to 3 attempts, each with a fresh
// CONNECT/SYNC so one bad RTT sample does not spoil the retries. Reads no
// clock. Not thread-safe; one per relayed connection.
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "p2p/dcutr/codec.hpp"

namespace p2p::dcutr {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Settings {
  std::uint32_t max_attempts = 3;
};

enum class PunchErrc {
  kUnexpectedMessage,  // a SYNC where CONNECT belongs, or the reverse
  kNoAddresses,        // the peer offered no direct address to dial
  kAttemptsExhausted,  // every attempt failed
  kNotStarted,         // a reply with no CONNECT outstanding
};
const char* to_string(PunchErrc e);

// Relayed addresses are useless for a direct dial and are dropped.
std::vector<Multiaddr> direct_addrs(const std::vector<Multiaddr>& addrs);

struct DialPlan {
  HolePunch sync;                   // initiator: send this first
  std::chrono::nanoseconds rtt{0};  // initiator: measured round trip
  Instant dial_at{};                // when to dial
  std::vector<Multiaddr> addrs;     // whom to dial
};

class Initiator {
 public:
  Initiator(std::vector<Multiaddr> our_addrs, Settings s = {}) : ours_(direct_addrs(our_addrs)), s_(s) {}
  // CONNECT for the next attempt; an error when all are used up.
  base::Result<HolePunch, PunchErrc> start_attempt(Instant now);
  base::Result<DialPlan, PunchErrc> on_message(const HolePunch& m, Instant now);
  std::uint32_t attempts() const { return attempts_; }

 private:
  std::vector<Multiaddr> ours_;
  Settings s_;
  std::uint32_t attempts_ = 0;
  bool waiting_ = false;
  Instant sent_{};
};

class Responder {
 public:
  explicit Responder(std::vector<Multiaddr> our_addrs) : ours_(direct_addrs(our_addrs)) {}
  // CONNECT: the reply to send. SYNC: a plan to dial now.
  base::Result<HolePunch, PunchErrc> on_connect(const HolePunch& m);
  base::Result<DialPlan, PunchErrc> on_sync(const HolePunch& m, Instant now);

 private:
  std::vector<Multiaddr> ours_;
  std::vector<Multiaddr> theirs_;
  bool have_connect_ = false;
};

}  // namespace p2p::dcutr
