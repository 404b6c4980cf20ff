#include "network/quic/packet.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

namespace network::quic {

namespace {

void random_fill(std::uint8_t* p, std::size_t n) {
  // Nonce-grade randomness cannot fail in a working GnuTLS; a zero fill
  // would only make the unused bits predictable.
  if (gnutls_rnd(GNUTLS_RND_NONCE, p, n) < 0) std::fill_n(p, n, 0);
}

}  // namespace

std::optional<DatagramHeader> inspect_datagram(base::BytesView d) {
  // ngtcp2 asserts on empty input, and an empty UDP datagram is legal.
  if (d.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  DatagramHeader h;
  h.long_header = (d[0] & 0x80) != 0;
  h.version = vc.version;
  h.dcid.assign(vc.dcid, vc.dcid + vc.dcidlen);
  if (vc.scid != nullptr) h.scid.assign(vc.scid, vc.scid + vc.scidlen);
  return h;
}

bool may_start_connection(base::BytesView d) {
  if (d.size() < kMinInitialDatagram) return false;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return false;
  return hd.version == kQuicV1 && hd.type == NGTCP2_PKT_INITIAL && hd.dcid.datalen >= NGTCP2_MIN_INITIAL_DCIDLEN;
}

base::Bytes version_negotiation_reply(base::BytesView d) {
  auto h = inspect_datagram(d);
  if (!h || !h->long_header || h->version == kQuicV1 || h->version == 0) return {};
  // RFC 9000 §6.1: only answer datagrams large enough to have been an Initial.
  if (d.size() < kMinInitialDatagram) return {};
  std::uint8_t unused = 0;
  random_fill(&unused, 1);
  const std::uint32_t versions[] = {kQuicV1};
  base::Bytes out(1 + 4 + 1 + 255 + 1 + 255 + 4 * 1);
  // The reply swaps the ids: its DCID is the packet's SCID.
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, h->scid.data(), h->scid.size(),
                                                h->dcid.data(), h->dcid.size(), versions, 1);
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Bytes stateless_reset_reply(base::BytesView d, const StatelessResetKey& key) {
  auto h = inspect_datagram(d);
  if (!h || h->long_header || h->dcid.size() != kCidLength) return {};
  // A reset must be smaller than what caused it (so two endpoints cannot
  // loop) and at least 21 bytes long to look like a short-header packet.
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (d.size() <= kMinReset) return {};
  std::size_t len = std::min<std::size_t>(d.size() - 1, 1200);
  auto token = key.token(h->dcid);
  base::Bytes rand(len - NGTCP2_STATELESS_RESET_TOKENLEN);
  random_fill(rand.data(), rand.size());
  base::Bytes out(len);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rand.data(), rand.size());
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace network::quic
