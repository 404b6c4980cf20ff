// fuzz-deps: velthorne_protocol velthorne_base
// Membership credentials and enrollment requests: magnet texts, JSON texts
// and CBOR bodies from other people.
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "protocol/src/credential.hpp"

// The same bytes go to five decoders in turn, and a refusal by one does not keep the others from
// running. Where a value is written out and read back, the second read must succeed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::BytesView bytes(data, size);
  if (auto c = protocol::credential_from_magnet(text)) {
    (void)protocol::verify_membership_credential(*c, 0, {});
    auto back = protocol::credential_from_magnet(protocol::credential_to_magnet(*c));
    FUZZ_CHECK(back.has_value() && *back == *c);
  }
  if (auto c = protocol::membership_credential_from_json(text)) {
    auto back = protocol::membership_credential_from_json(protocol::membership_credential_to_json(*c));
    FUZZ_CHECK(back.has_value() && *back == *c);
  }
  if (auto c = protocol::membership_credential_from_cbor(bytes)) {
    // Only a successful second read is required here; unlike in the magnet and JSON branches, the
    // two values are not compared.
    FUZZ_CHECK(protocol::membership_credential_from_cbor(protocol::membership_credential_to_cbor(*c)).has_value());
  }
  if (auto e = protocol::enrollment_request_from_text(text)) {
    (void)protocol::verify_enrollment_request(*e);
    // The request is written back as a magnet whatever form the text had.
    auto back = protocol::enrollment_request_from_text(protocol::enrollment_to_magnet(*e));
    FUZZ_CHECK(back.has_value() && *back == *e);
  }
  (void)protocol::enrollment_request_from_cbor(bytes);
  return 0;
}
