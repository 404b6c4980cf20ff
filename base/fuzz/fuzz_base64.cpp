// base64_decode in all four variants on arbitrary text. Decoding is strict
// (canonical padding, zero trailing bits), so whatever a variant accepts must
// encode back to exactly the same text; and any bytes round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::BytesView bytes(data, size);
  for (auto variant : {base::Base64::kStandard, base::Base64::kStandardNoPad, base::Base64::kUrlSafe,
                       base::Base64::kUrlSafeNoPad}) {
    auto decoded = base::base64_decode(text, variant);
    if (decoded) {
      FUZZ_CHECK(base::base64_encode(*decoded, variant) == text);
    } else {
      FUZZ_CHECK(decoded.error().position <= size);
      FUZZ_CHECK(!decoded.error().to_string().empty());
    }

    const std::string encoded = base::base64_encode(bytes, variant);
    auto back = base::base64_decode(encoded, variant);
    FUZZ_CHECK(back && *back == base::Bytes(bytes.begin(), bytes.end()));
  }
  return 0;
}
