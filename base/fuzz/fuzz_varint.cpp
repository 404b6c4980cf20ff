// varint_decode on arbitrary bytes. libFuzzer hands over a buffer of exactly
// `size` bytes, so ASan reports any read past the input. Accepted varints are
// minimal, at most 9 bytes, and re-encode to the bytes consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/varint.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView in(data, size);
  auto decoded = base::varint_decode(in);
  if (decoded) {
    FUZZ_CHECK(decoded->length >= 1 && decoded->length <= size && decoded->length <= base::kVarintMaxBytes);
    FUZZ_CHECK(decoded->value < (std::uint64_t{1} << 63));
    FUZZ_CHECK(base::varint_size(decoded->value) == decoded->length);
    const base::Bytes again = base::varint_encode(decoded->value);
    FUZZ_CHECK(again == base::Bytes(data, data + decoded->length));
  } else {
    using K = base::DecodeError::Kind;
    const auto kind = decoded.error().kind;
    FUZZ_CHECK(kind == K::kTruncated || kind == K::kOverlong || kind == K::kTooLong);
    FUZZ_CHECK(decoded.error().position <= size);
  }

  // The other way: every 63-bit value round-trips.
  if (size >= 8) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    value &= (std::uint64_t{1} << 63) - 1;
    const base::Bytes enc = base::varint_encode(value);
    auto back = base::varint_decode(enc);
    FUZZ_CHECK(back && back->value == value && back->length == enc.size());
  }
  return 0;
}
