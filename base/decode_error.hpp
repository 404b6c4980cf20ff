#pragma once
// The error every text or byte decoder in base/ returns: what went wrong and
// where. Display texts are fixed; callers embed them in their own messages.
#include <cstddef>
#include <string>

namespace base {

struct DecodeError {
  enum class Kind {
    kInvalidCharacter,  // position = offset of the offending byte
    kOddLength,         // hex: text length is odd
    kBadPadding,        // base64: padding missing, misplaced or not canonical
    kTrailingBits,      // base64: non-zero bits after the last full byte
    kTruncated,         // input ended inside an item
    kOverlong,          // varint: non-minimal encoding
    kTooLong,           // varint: more than the allowed bytes
    kOverflow,          // value does not fit the target type
  };
  Kind kind;
  std::size_t position = 0;

  bool operator==(const DecodeError&) const = default;
  // e.g. "invalid character at position 3", "odd length", "overlong varint".
  std::string to_string() const;
};

}  // namespace base
