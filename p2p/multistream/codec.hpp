#pragma once
// multistream-select messages: uvarint length, the text, "\n" (the length
// counts the newline). Pure functions; thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";

enum class Errc {
  kMalformedMessage,  // missing newline, empty, bad varint
  kMessageTooLong,    // above Settings::max_message_size
  kNotMultistream,    // the peer's header is not /multistream/1.0.0
  kProtocolRefused,   // "na" to every proposal (listener: the dialer then gave up)
  kUnexpectedReply,   // the listener confirmed something we did not propose
  kTooManyProposals,  // the dialer kept proposing past the limit
  kClosed,            // the stream ended before negotiation finished
};
const char* to_string(Errc e);

void append_message(base::Bytes& out, std::string_view text);

struct Decoded {
  std::string text;      // without the newline
  std::size_t consumed;  // bytes taken from the input
};

// Decodes one message from the front of `in`: nullopt when more bytes are
// needed, an error when the bytes can never form a valid message.
base::Result<std::optional<Decoded>, Errc> decode_message(base::BytesView in, std::size_t max_size);

}  // namespace p2p::multistream
