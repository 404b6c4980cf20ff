// hex_decode on arbitrary text: never crashes or over-reads, errors point
// inside the input, and accepted text round-trips (case folded to lower).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::hex_decode(text);
  if (decoded) {
    FUZZ_CHECK(decoded->size() * 2 == size);
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(base::hex_encode(*decoded) == lower);
  } else {
    FUZZ_CHECK(decoded.error().position <= size);
    FUZZ_CHECK(!decoded.error().to_string().empty());
  }

  // The other way: any bytes encode to text that decodes back to them.
  const base::BytesView bytes(data, size);
  const std::string encoded = base::hex_encode(bytes);
  auto back = base::hex_decode(encoded);
  FUZZ_CHECK(back && *back == base::Bytes(bytes.begin(), bytes.end()));
  return 0;
}
