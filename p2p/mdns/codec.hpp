#pragma once
// DNS messages as libp2p mDNS discovery uses them: a PTR question for
// "_p2p._udp.local", answered by a PTR to "<peer-name>._p2p._udp.local" with
// TXT records of "dnsaddr=<multiaddr>" strings. The parser reads any DNS
// message defensively: names are bounded (63-byte labels, 255-byte names),
// compression pointers must point strictly backwards (so loops are
// impossible) and every read is bounds-checked. Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::size_t kMaxPacketSize = 9000;  // bigger datagrams are refused outright

enum class Errc {
  kTruncated,       // a field runs past the end of the packet
  kBadLabel,        // label type bits 01/10, or a label above 63 bytes
  kNameTooLong,     // a name above 255 bytes
  kBadPointer,      // compression pointer not strictly backwards (loop)
  kTooLarge,        // packet above kMaxPacketSize
  kTooManyRecords,  // record counts beyond what fits the packet
};
const char* to_string(Errc e);

enum class RrType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };

struct Question {
  std::string name;  // dotted, without a trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = 1;
  bool operator==(const Question&) const = default;
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 1;
  std::uint32_t ttl = 0;
  // PTR: the target name; TXT: the character strings; other types: raw rdata.
  std::string ptr;
  std::vector<std::string> txt;
  base::Bytes rdata;
  bool operator==(const ResourceRecord&) const = default;
};

struct Packet {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> additionals;  // authority records are folded in here
  bool operator==(const Packet&) const = default;
};

base::Result<Packet, Errc> parse(base::BytesView packet);
// Names are written without compression; labels above 63 bytes are cut.
base::Bytes build(const Packet& p);

// The standard query for peers.
Packet make_query();
// A response announcing `peer_name` with one "dnsaddr=" string per address
// (split over several TXT strings, each at most 255 bytes).
Packet make_response(std::string_view peer_name, const std::vector<std::string>& addrs, std::uint32_t ttl);

}  // namespace p2p::mdns
