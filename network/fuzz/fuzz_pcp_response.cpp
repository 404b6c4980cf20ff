// fuzz-deps: velthorne_network velthorne_p2p velthorne_protocol velthorne_base
// PCP MAP responses from the router. The input is one datagram, checked
// against a fixed nonce and against the nonce it carries itself (so every
// path past the nonce is reached): length, version, opcode, nonce and result
// are refused in that order, with the byte that failed; an accepted response
// reads its fields from their places; a confirmed pinhole on TCP or UDP at a
// real IPv6 address becomes the multiaddress of that address and port; the
// renewal delay stays between 30 s and half the requested lifetime.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/check.hpp"
#include "network/src/pcp/client.hpp"
#include "network/src/pcp/wire.hpp"

namespace {

namespace pcp = network::pcp;

constexpr pcp::Nonce kNonce{0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void check(base::BytesView d, const pcp::Nonce& nonce) {
  auto r = pcp::parse_map_response(d, nonce);
  namespace e = pcp::error;
  if (d.size() < pcp::kRequestSize) {
    FUZZ_CHECK(!r);
    auto* s = std::get_if<e::ShortResponse>(&r.error().v);
    FUZZ_CHECK(s && s->bytes == d.size());
    FUZZ_CHECK(r.error().to_string() == "pcp: short response (" + std::to_string(d.size()) + " bytes)");
    return;
  }
  if (d[0] != 2) {
    FUZZ_CHECK(!r);
    auto* v = std::get_if<e::BadVersion>(&r.error().v);
    FUZZ_CHECK(v && v->version == d[0]);
    return;
  }
  if (d[1] != 0x81) {
    FUZZ_CHECK(!r);
    auto* o = std::get_if<e::NotMapResponse>(&r.error().v);
    FUZZ_CHECK(o && o->opcode == d[1]);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", d[1]);
    FUZZ_CHECK(r.error().to_string() == std::string("pcp: not a MAP response (opcode byte ") + hex + ")");
    return;
  }
  if (!std::equal(nonce.begin(), nonce.end(), d.begin() + 24)) {
    FUZZ_CHECK(!r && std::holds_alternative<e::NonceMismatch>(r.error().v));
    return;
  }
  if (d[3] != 0) {
    FUZZ_CHECK(!r);
    auto* s = std::get_if<e::ServerResult>(&r.error().v);
    FUZZ_CHECK(s && s->code.raw == d[3] && !s->code.is_success());
    const std::string text = s->code.to_string();
    FUZZ_CHECK(r.error().to_string() == "pcp: server result " + text);
    // Known codes by name, the rest as Other(<code>).
    const bool known = d[3] <= 4 || d[3] == 7 || d[3] == 8 || d[3] == 9 || d[3] == 11 || d[3] == 12;
    FUZZ_CHECK(known == (text != "Other(" + std::to_string(d[3]) + ")"));
    return;
  }
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->lifetime == be32(&d[4]) && r->epoch == be32(&d[8]));
  FUZZ_CHECK(r->protocol == d[36] && r->internal_port == be16(&d[40]) && r->external_port == be16(&d[42]));
  FUZZ_CHECK(std::equal(r->external.begin(), r->external.end(), d.begin() + 44));

  auto addr = pcp::pinhole_multiaddr(*r);
  const bool reportable = (r->protocol == 6 || r->protocol == 17) && !pcp::is_v4_mapped(r->external);
  FUZZ_CHECK(addr.has_value() == reportable);
  if (addr) {
    const auto& c = addr->components();
    FUZZ_CHECK(c.size() == (r->protocol == 6 ? 2u : 3u));
    FUZZ_CHECK(c[0].proto == p2p::Proto::kIp6 &&
               std::equal(c[0].value.begin(), c[0].value.end(), r->external.begin(), r->external.end()));
    FUZZ_CHECK(c[1].proto == (r->protocol == 6 ? p2p::Proto::kTcp : p2p::Proto::kUdp));
    FUZZ_CHECK(c[1].value == (base::Bytes{d[42], d[43]}));
    if (r->protocol == 17) FUZZ_CHECK(c[2].proto == p2p::Proto::kQuicV1);
    auto again = p2p::Multiaddr::parse(addr->to_string());
    FUZZ_CHECK(again && *again == *addr);
  }
  const auto delay = pcp::renewal_delay({r->lifetime}).count();
  FUZZ_CHECK(delay >= 30 && delay <= static_cast<long>(pcp::kRequestedLifetime / 2));
  FUZZ_CHECK(delay == std::max<long>(30, std::min<long>(std::max<long>(r->lifetime, 60), pcp::kRequestedLifetime) / 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The client reads at most one PCP message's worth of a datagram.
  const base::BytesView d(data, std::min(size, pcp::kMaxMessage));
  check(d, kNonce);
  if (d.size() >= 36) {
    pcp::Nonce own{};
    std::copy(d.begin() + 24, d.begin() + 36, own.begin());
    check(d, own);
  }
  return 0;
}
