#pragma once
// The bytes a consumer and a provider exchange on the inference channel:
// message kinds, serve frames and buffered bodies, fetch and stream replies.
// The ServeRequest document is in serve_request.hpp.
//
// Byte orders: frame lengths inside buffered bodies are little-endian; the
// chunk index of stream polls and stream replies is big-endian.
//
// Pure functions over plain values; safe to call from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/engine.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace agent::serve {

// First byte of a request payload.
enum class MessageKind : std::uint8_t {
  kBufferedServe = 0x10,
  kResultFetch = 0x11,
  kReceiptExchange = 0x12,
  kStreamOpen = 0x13,
  kStreamPoll = 0x14,
  kRemoteScopeSet = 0x15,
};

using Nonce = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kFetchRequestLen = 17;  // 0x11 + nonce
inline constexpr std::size_t kStreamPollLen = 21;    // 0x14 + nonce + u32 BE index
inline constexpr std::size_t kStreamHeaderLen = 6;   // 0xF1 + u32 BE index + done

// Reply texts fixed by the protocol.
inline constexpr std::string_view kUnsupportedMethod = "unsupported method";
inline constexpr std::string_view kProviderOverloaded = "provider overloaded, retry";
inline constexpr std::string_view kReceiptRateLimited = "receipt rate limited, retry";
inline constexpr std::string_view kGenerationFailed = "provider generation failed";

// The metrics that close a served response.
struct ServeMetrics {
  EngineMetrics engine;
  std::uint64_t provider_serve_ns = 0;
  bool operator==(const ServeMetrics&) const = default;
};

// One unit of a serve's answer.
struct TextChunk {
  std::string text;
  bool operator==(const TextChunk&) const = default;
};
struct ToolCallsChunk {
  std::vector<ToolCall> calls;
  bool operator==(const ToolCallsChunk&) const = default;
};
struct DoneChunk {
  std::uint64_t tokens = 0;
  ServeMetrics metrics;
  bool operator==(const DoneChunk&) const = default;
};
struct ErrorChunk {
  std::string text;
  bool operator==(const ErrorChunk&) const = default;
};
using ServeChunk = std::variant<TextChunk, ToolCallsChunk, DoneChunk, ErrorChunk>;

// Frame type bytes.
inline constexpr std::uint8_t kFrameText = 1;
inline constexpr std::uint8_t kFrameDone = 2;
inline constexpr std::uint8_t kFrameError = 3;
inline constexpr std::uint8_t kFrameToolCalls = 4;

// One frame: type byte and payload, without a length prefix.
base::Bytes encode_serve_frame(const ServeChunk& chunk);
// Each frame preceded by its length as u32 little-endian.
base::Bytes concat_serve_frames(const std::vector<base::Bytes>& frames);
// Appends one length-prefixed frame to a body under construction.
void append_body_frame(base::Bytes& body, base::BytesView frame);
// The buffered body of exactly one Error frame (every refusal's form).
base::Bytes error_body(std::string_view text);
// A refused receipt exchange (0x12): status 0x01, then the reason's text.
base::Bytes receipt_refusal(std::string_view text);

// Buffered body -> chunks in order. Errors (texts exact):
// "serve response: truncated length prefix", "serve response: truncated chunk
// body", "serve chunk: bad/short frame", "serve chunk: bad tool_calls frame: {}".
// A Done frame whose metrics JSON cannot be read still decodes, metrics 0.
base::Result<std::vector<ServeChunk>, base::Error> decode_serve_response(base::BytesView body);

// Reply of a result fetch (kind 0x11).
struct FetchReady {
  base::Bytes body;  // the stored buffered body
  bool operator==(const FetchReady&) const = default;
};
struct FetchPending {
  bool operator==(const FetchPending&) const = default;
};
struct FetchNotFound {
  bool operator==(const FetchNotFound&) const = default;
};
struct FetchForbidden {
  bool operator==(const FetchForbidden&) const = default;
};
using FetchReply = std::variant<FetchReady, FetchPending, FetchNotFound, FetchForbidden>;

base::Bytes encode_fetch_reply(const FetchReply& reply);

// Reply of a stream open or poll (kinds 0x13, 0x14).
struct StreamChunks {
  std::uint32_t next_index = 0;  // the index to ask for next
  bool done = false;
  base::Bytes body;  // carried chunks as a buffered body (possibly empty)
  bool operator==(const StreamChunks&) const = default;
};
struct StreamNotFound {
  bool operator==(const StreamNotFound&) const = default;
};
struct StreamForbidden {
  bool operator==(const StreamForbidden&) const = default;
};
struct StreamOverloaded {
  bool operator==(const StreamOverloaded&) const = default;
};
using StreamReply = std::variant<StreamChunks, StreamNotFound, StreamForbidden, StreamOverloaded>;

base::Bytes encode_stream_frame(const StreamReply& reply);
// The Chunks reply written in one piece: header, then `body` (one copy).
base::Bytes encode_stream_chunks(std::uint32_t next_index, bool done, base::BytesView body);
// Errors: "fetch-chunks: bad/empty frame", "fetch-chunks: short header".
// Bytes after a one-byte status are ignored.
base::Result<StreamReply, base::Error> decode_stream_frame(base::BytesView bytes);

// Request payloads of the fixed-size kinds.
base::Bytes encode_fetch_request(const Nonce& nonce);
base::Bytes encode_stream_poll(const Nonce& nonce, std::uint32_t index);
// The nonce of a 0x11 payload; nothing unless it is exactly 17 bytes of kind 0x11.
std::optional<Nonce> parse_fetch_request(base::BytesView payload);
struct StreamPoll {
  Nonce nonce{};
  std::uint32_t index = 0;
};
// Nothing unless it is exactly 21 bytes of kind 0x14.
std::optional<StreamPoll> parse_stream_poll(base::BytesView payload);

// The reply a request is owed when its handling faulted before it answered,
// in the reply form of its kind: 0x10 and unknown kinds a buffered body with
// one Error frame ("provider generation failed" / "unsupported method"),
// 0x11 NotFound, 0x12 the receipt refusal 0x01 with the same text, 0x13 a
// final stream reply carrying that Error frame, 0x14 NotFound, 0x15 a
// refused RemoteScopeAck.
base::Bytes fault_reply(base::BytesView request_payload);

}  // namespace agent::serve
