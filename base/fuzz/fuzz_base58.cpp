// base58_decode on arbitrary text: accepted text round-trips exactly (leading
// '1's are zero bytes, the rest a number without leading zero digits), and any
// bytes whose encoding fits the decoder's length limit round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base58.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::base58_decode(text);
  if (decoded) {
    FUZZ_CHECK(base::base58_encode(*decoded) == text);
  } else {
    FUZZ_CHECK(decoded.error().position <= size);
    FUZZ_CHECK(!decoded.error().to_string().empty());
    if (size > base::kBase58MaxText) FUZZ_CHECK(decoded.error().kind == base::DecodeError::Kind::kTooLong);
  }

  const base::BytesView bytes(data, size);
  const std::string encoded = base::base58_encode(bytes);
  auto back = base::base58_decode(encoded);
  if (encoded.size() <= base::kBase58MaxText) {
    FUZZ_CHECK(back && *back == base::Bytes(bytes.begin(), bytes.end()));
  } else {
    FUZZ_CHECK(!back && back.error().kind == base::DecodeError::Kind::kTooLong);
  }
  return 0;
}
