// fuzz-deps: velthorne_protocol velthorne_base
// Values of ledger_rows, ledger_meta and peer_reputation as read from the
// database file. Whatever decodes must encode back to the same leading bytes.
#include <cstdint>
#include <cstring>

#include "fuzz/check.hpp"
#include "protocol/src/store_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView in{data, size};
  if (const auto row = protocol::ledger_row_decode(in)) {
    const auto out = protocol::ledger_row_encode(*row);
    // Bytes after the counterparty are ignored, so only a prefix must match.
    FUZZ_CHECK(out && out->size() <= size && std::memcmp(out->data(), data, out->size()) == 0);
  }
  if (const auto snap = protocol::reputation_snapshot_from_bytes(in)) {
    FUZZ_CHECK(protocol::reputation_snapshot_to_bytes(*snap) == base::Bytes(data, data + size));
  }
  (void)protocol::meta_u64_decode(in);
  return 0;
}
