// libp2p TLS certificate decoding without the TLS library: the DER walk of a
// certificate and the SignedKey of its public-key extension.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "p2p/core/keys.hpp"
#include "p2p/tls/der.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  if (auto parts = p2p::tls::der::split_certificate(in)) {
    // Every view lies inside the input.
    auto inside = [&](base::BytesView v) { return v.data() >= data && v.data() + v.size() <= data + size; };
    if (!inside(parts->tbs) || !inside(parts->spki) || !inside(parts->signature)) std::abort();
  }
  if (auto sk = p2p::tls::der::decode_signed_key(in)) {
    // Decoding is exact: re-encoding gives the input back.
    auto again = p2p::tls::der::encode_signed_key(sk->public_key, sk->signature);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    (void)p2p::key_from_protobuf(sk->public_key);
  }
  base::BytesView walk = in;
  while (auto t = p2p::tls::der::read(walk)) {
    if (t->whole.size() == 0) std::abort();
  }
  return 0;
}
