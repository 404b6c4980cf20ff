/*
 * Converts multiaddresses between text, binary and a list of components, with one table deciding
 * how each protocol's value is sized and whether it is accepted. Both decoders look a protocol up,
 * refuse unknown and unsupported ones with different errors, and store the value in binary form
 * without its length prefix. The encoders walk the same list and consult the same table, so a
 * change to a table row affects all four directions. The text decoder also runs the binary encoder
 * to apply the binary size limit.
 */
#include "p2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "base/varint.hpp"

namespace p2p {
namespace {

// Negative so that it differs from 0, which marks a protocol with no value at all.
constexpr int kVar = -1;

struct ProtoInfo {
  std::uint32_t code;
  int size;  // value size in bits; kVar = varint length prefix
  std::string_view name;
  bool supported;
};

// The multiaddr registry table; `supported` marks what this stack parses.
constexpr ProtoInfo kTable[] = {
    {4, 32, "ip4", true},
    {6, 16, "tcp", true},
    {273, 16, "udp", true},
    {33, 16, "dccp", false},
    {41, 128, "ip6", true},
    {42, kVar, "ip6zone", false},
    {43, 8, "ipcidr", false},
    {53, kVar, "dns", true},
    {54, kVar, "dns4", true},
    {55, kVar, "dns6", true},
    {56, kVar, "dnsaddr", true},
    {132, 16, "sctp", false},
    {301, 0, "udt", false},
    {302, 0, "utp", false},
    {400, kVar, "unix", false},
    {421, kVar, "p2p", true},
    {444, 96, "onion", false},
    {445, 296, "onion3", false},
    {446, kVar, "garlic64", false},
    {447, kVar, "garlic32", false},
    {448, 0, "tls", false},
    {449, kVar, "sni", false},
    {454, 0, "noise", false},
    {460, 0, "quic", false},
    {461, 0, "quic-v1", true},
    {465, 0, "webtransport", false},
    {466, kVar, "certhash", false},
    {480, 0, "http", false},
    {481, kVar, "http-path", false},
    {443, 0, "https", false},
    {477, 0, "ws", false},
    {478, 0, "wss", false},
    {479, 0, "p2p-websocket-star", false},
    {277, 0, "p2p-stardust", false},
    {275, 0, "p2p-webrtc-star", false},
    {276, 0, "p2p-webrtc-direct", false},
    {280, 0, "webrtc-direct", false},
    {281, 0, "webrtc", false},
    {290, 0, "p2p-circuit", true},
    {777, kVar, "memory", false},
};

// Takes the full 64-bit code, so a large decoded varint cannot be narrowed into matching a table
// entry.
const ProtoInfo* by_code(std::uint64_t code) {
  for (const auto& p : kTable)
    if (p.code == code) return &p;
  return nullptr;
}
// The alias is mapped before the search, so an address read with /ipfs is printed with /p2p.
const ProtoInfo* by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // legacy alias, same code
  for (const auto& p : kTable)
    if (p.name == name) return &p;
  return nullptr;
}

Error invalid(std::string_view proto, std::string_view why) {
  return Error{Errc::kInvalidValue, std::string(proto) + ": " + std::string(why)};
}

// Accepts one to five digits and nothing after them: "4001" gives 4001, "80x" fails because
// parsing stops early, and "65536" fails the range test. Leading zeros pass within the five
// characters, so "00080" is 80.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A slash inside a name would split it into two parts in the text form, so binary input containing
// one is refused too. The length limit counts bytes.
bool valid_dns_name(base::BytesView v) {
  if (v.empty() || v.size() > 255) return false;
  for (auto c : v)
    if (c == '/' || c == 0) return false;
  return true;
}

// Checks a binary value of a supported protocol.
base::Status<Error> check_value(const ProtoInfo& p, base::BytesView v) {
  switch (static_cast<Proto>(p.code)) {
    case Proto::kDns:
    case Proto::kDns4:
    case Proto::kDns6:
    case Proto::kDnsaddr:
      if (!valid_dns_name(v)) return base::err(invalid(p.name, "bad name"));
      return {};
    case Proto::kP2p: {
      auto id = PeerId::from_bytes(v);
      if (!id) return base::err(invalid(p.name, id.error().to_string()));
      return {};
    }
    // Addresses and ports have no invalid bit patterns, so the fixed size taken by the caller is
    // enough.
    default:
      return {};
  }
}

// Expects a value of the size the table gives: the address cases read 4 or 16 bytes and the port
// cases read two. A peer id that does not decode yields an empty string.
std::string value_text(Proto proto, const base::Bytes& v) {
  switch (proto) {
    case Proto::kIp4:
    case Proto::kIp6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(proto == Proto::kIp4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Proto::kTcp:
    case Proto::kUdp:
      return std::to_string((v[0] << 8) | v[1]);
    case Proto::kP2p: {
      auto id = PeerId::from_bytes(v);
      return id ? id->to_string() : std::string();
    }
    default:
      return std::string(v.begin(), v.end());
  }
}

}  // namespace

base::Result<Multiaddr, Error> Multiaddr::parse(std::string_view text) {
  if (text.empty()) return base::err(Error{Errc::kEmpty, {}});
  // Bounds the work on text before any parsing: 4 * 1024 = 4096 characters. The exact limit on the
  // encoded size is applied at the end.
  if (text.size() > 4 * kMaxMultiaddrBytes) return base::err(Error{Errc::kTooLong, {}});
  if (text[0] != '/') return base::err(Error{Errc::kInvalidValue, "must start with /"});
  Multiaddr out;
  std::size_t pos = 1;
  // Returns the text up to the next slash and moves past that slash. After the last part pos
  // becomes size + 1, which tells a finished text from one ending in a slash, where pos equals
  // size and one more empty part is returned.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next_part();
    if (!name) break;
    if (name->empty()) {
      if (pos > text.size()) break;  // one trailing slash is tolerated
      return base::err(Error{Errc::kInvalidValue, "empty component"});
    }
    const ProtoInfo* p = by_name(*name);
    if (!p) return base::err(Error{Errc::kUnknownProtocol, std::string(*name)});
    if (!p->supported) return base::err(Error{Errc::kUnsupportedProtocol, std::string(p->name)});
    Component c{static_cast<Proto>(p->code), {}};
    // Protocols without a value, such as quic-v1, must not consume the next part, which is already
    // the next protocol's name.
    if (p->size != 0) {
      auto val = next_part();
      if (!val || val->empty()) return base::err(Error{Errc::kTruncated, std::string(p->name) + " needs a value"});
      switch (c.proto) {
        case Proto::kIp4:
        case Proto::kIp6: {
          // inet_pton needs a terminated string, which a view into the middle of the text is not.
          std::string s(*val);
          std::uint8_t buf[16];
          if (inet_pton(c.proto == Proto::kIp4 ? AF_INET : AF_INET6, s.c_str(), buf) != 1)
            return base::err(invalid(p->name, "bad address"));
          c.value.assign(buf, buf + (c.proto == Proto::kIp4 ? 4 : 16));
          break;
        }
        case Proto::kTcp:
        case Proto::kUdp: {
          auto port = parse_port(*val);
          if (!port) return base::err(invalid(p->name, "bad port"));
          // High byte first: 4001 is stored as 15, 161, since 15 * 256 + 161 = 4001.
          c.value = {static_cast<std::uint8_t>(*port >> 8), static_cast<std::uint8_t>(*port & 0xff)};
          break;
        }
        case Proto::kP2p: {
          auto id = PeerId::parse(*val);
          if (!id) return base::err(invalid(p->name, id.error().to_string()));
          c.value = id->to_bytes();
          break;
        }
        // Only the DNS protocols get here, and their value is the name's bytes as written.
        default:
          c.value = base::to_bytes(*val);
          VEL_CHECK(check_value(*p, c.value));
      }
    }
    out.comps_.push_back(std::move(c));
  }
  // A lone "/" passes the loop as a trailing slash and is refused here.
  if (out.comps_.empty()) return base::err(Error{Errc::kEmpty, {}});
  // The binary decoder caps the encoded size; text must not yield what it refuses.
  if (out.to_bytes().size() > kMaxMultiaddrBytes) return base::err(Error{Errc::kTooLong, {}});
  return out;
}

// Each round removes one component from the front of the view, and the input must end exactly at a
// component's end. Nothing is returned from a partly decoded address.
base::Result<Multiaddr, Error> Multiaddr::from_bytes(base::BytesView in) {
  if (in.empty()) return base::err(Error{Errc::kEmpty, {}});
  if (in.size() > kMaxMultiaddrBytes) return base::err(Error{Errc::kTooLong, {}});
  Multiaddr out;
  while (!in.empty()) {
    auto code = base::varint_decode(in);
    if (!code) return base::err(Error{Errc::kTruncated, "protocol code"});
    in = in.subspan(code->length);
    const ProtoInfo* p = by_code(code->value);
    if (!p) return base::err(Error{Errc::kUnknownProtocol, std::to_string(code->value)});
    if (!p->supported) return base::err(Error{Errc::kUnsupportedProtocol, std::string(p->name)});
    std::size_t n;
    if (p->size == kVar) {
      auto len = base::varint_decode(in);
      if (!len) return base::err(Error{Errc::kTruncated, std::string(p->name) + " length"});
      in = in.subspan(len->length);
      // Compared before the cast and before the view is cut, because first(n) requires n to be
      // within the view.
      if (len->value > in.size()) return base::err(Error{Errc::kTruncated, std::string(p->name)});
      n = static_cast<std::size_t>(len->value);
    } else {
      // The table counts bits: 16 becomes 2 bytes, and 0 gives an empty value.
      n = static_cast<std::size_t>(p->size / 8);
      if (n > in.size()) return base::err(Error{Errc::kTruncated, std::string(p->name)});
    }
    auto v = in.first(n);
    in = in.subspan(n);
    VEL_CHECK(check_value(*p, v));
    out.comps_.push_back(Component{static_cast<Proto>(p->code), base::Bytes(v.begin(), v.end())});
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (const auto& c : comps_) {
    const ProtoInfo* p = by_code(static_cast<std::uint32_t>(c.proto));
    s += '/';
    // A component added by push() may carry a code that is not in the table; it prints as "?" with
    // no value.
    s += p ? p->name : "?";
    if (p && p->size != 0) {
      s += '/';
      s += value_text(c.proto, c.value);
    }
  }
  return s;
}

base::Bytes Multiaddr::to_bytes() const {
  base::Bytes out;
  for (const auto& c : comps_) {
    base::varint_append(out, static_cast<std::uint32_t>(c.proto));
    const ProtoInfo* p = by_code(static_cast<std::uint32_t>(c.proto));
    if (p && p->size == kVar) base::varint_append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Looks at the last component only: /p2p/A/p2p-circuit has no peer id here, while
// /p2p/A/p2p-circuit/p2p/B gives B.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (comps_.empty() || comps_.back().proto != Proto::kP2p) return std::nullopt;
  auto id = PeerId::from_bytes(comps_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

// Works on a copy and removes at most one component, so a relay's id before /p2p-circuit stays.
Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  if (!m.comps_.empty() && m.comps_.back().proto == Proto::kP2p) m.comps_.pop_back();
  return m;
}

bool Multiaddr::has(Proto p) const {
  for (const auto& c : comps_)
    if (c.proto == p) return true;
  return false;
}

// IPv4 is tried first, then IPv6. The port is added only after one of them matched, so a bad ip
// leaves the result empty rather than holding a port alone.
Multiaddr make_tcp_multiaddr(std::string_view ip, std::uint16_t port) {
  std::string s(ip);
  std::uint8_t buf[16];
  Multiaddr m;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) m.push({Proto::kIp4, base::Bytes(buf, buf + 4)});
  else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) m.push({Proto::kIp6, base::Bytes(buf, buf + 16)});
  else return m;
  m.push({Proto::kTcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}});
  return m;
}

// The size test protects the two byte reads; a matching component of another size is passed over
// and the search goes on.
std::optional<std::uint16_t> port_of(const Multiaddr& a, Proto p) {
  for (const auto& c : a.components())
    if (c.proto == p && c.value.size() == 2) return static_cast<std::uint16_t>((c.value[0] << 8) | c.value[1]);
  return std::nullopt;
}

// DNS components are not considered, so an address with only a name gives nullopt.
std::optional<std::string> ip_of(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.proto == Proto::kIp4 || c.proto == Proto::kIp6) return value_text(c.proto, c.value);
  return std::nullopt;
}

}  // namespace p2p
