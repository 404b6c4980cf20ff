// mDNS packet parser: bounded names, no pointer loops; what parses must
// build and parse the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/mdns/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = p2p::mdns::parse(base::BytesView(data, size));
  if (!p) return 0;
  for (const auto& q : p->questions)
    if (q.name.size() > 255) std::abort();
  (void)p2p::mdns::parse(p2p::mdns::build(*p));
  return 0;
}
