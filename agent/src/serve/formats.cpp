/*
 * Builds and parses the byte messages exchanged while serving a request. A serve body is a run of
 * frames, each behind a four-byte little-endian length; encode_serve_frame makes a frame from a
 * tag byte and a payload, append_body_frame adds it to a body, and decode_serve_response undoes
 * both. Fetch and stream replies carry such a body behind their own tag or header, where stream
 * indexes are big-endian. fault_reply reads the first byte of a failed request and answers in the
 * reply form that belongs to it.
 */
#include "agent/src/serve/formats.hpp"

#include <cstring>
#include <type_traits>

#include "agent/src/adapter/chat_json.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace agent::serve {
namespace {

namespace json = base::json;

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void put_u32_le(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64_le(base::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Highest byte first, for stream indexes only: 258 is written as 00 00 01 02. Swapping it with the
// little-endian form would still compile but break the peer's reading.
void put_u32_be(base::Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32_le(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain uint8_t would promote to int, and a top byte of
  // 0x80 or more shifted by 24 would reach the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at the last byte, the most significant, and pushes it up eight bits with each further
  // byte.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint32_t get_u32_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

void append_text(base::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_u64_decimal(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Compact ServeMetrics JSON, keys in declaration order.
std::string serve_metrics_json(const ServeMetrics& m) {
  std::string s;
  s.reserve(192);
  s += "{\"engine\":{\"total_duration_ns\":";
  append_u64_decimal(s, m.engine.total_duration_ns);
  s += ",\"load_duration_ns\":";
  append_u64_decimal(s, m.engine.load_duration_ns);
  s += ",\"prompt_eval_count\":";
  append_u64_decimal(s, m.engine.prompt_eval_count);
  s += ",\"prompt_eval_duration_ns\":";
  append_u64_decimal(s, m.engine.prompt_eval_duration_ns);
  s += ",\"eval_count\":";
  append_u64_decimal(s, m.engine.eval_count);
  s += ",\"eval_duration_ns\":";
  append_u64_decimal(s, m.engine.eval_duration_ns);
  s += "},\"provider_serve_ns\":";
  append_u64_decimal(s, m.provider_serve_ns);
  s += '}';
  return s;
}

// The member pointer is a template argument, so each field gets its own plain function that fits
// the reader slot of the table below.
template <std::uint64_t EngineMetrics::*M>
json::St read_engine_u64(json::Reader& r, EngineMetrics& e) {
  return json::read_u64(r, e.*M);
}

const json::StructSpec<EngineMetrics>& engine_metrics_spec() {
  // Built once on first use and then shared; C++ makes this initialisation thread-safe. The keys
  // must match those serve_metrics_json writes, as they are all marked required.
  static const json::StructSpec<EngineMetrics> spec{
      "EngineMetrics",
      {
          {"total_duration_ns", json::Presence::kRequired, read_engine_u64<&EngineMetrics::total_duration_ns>},
          {"load_duration_ns", json::Presence::kRequired, read_engine_u64<&EngineMetrics::load_duration_ns>},
          {"prompt_eval_count", json::Presence::kRequired, read_engine_u64<&EngineMetrics::prompt_eval_count>},
          {"prompt_eval_duration_ns", json::Presence::kRequired,
           read_engine_u64<&EngineMetrics::prompt_eval_duration_ns>},
          {"eval_count", json::Presence::kRequired, read_engine_u64<&EngineMetrics::eval_count>},
          {"eval_duration_ns", json::Presence::kRequired, read_engine_u64<&EngineMetrics::eval_duration_ns>},
      }};
  return spec;
}

const json::StructSpec<ServeMetrics>& serve_metrics_spec() {
  static const json::StructSpec<ServeMetrics> spec{
      "ServeMetrics",
      {
          {"engine", json::Presence::kRequired,
           [](json::Reader& r, ServeMetrics& m) { return json::read_struct(r, engine_metrics_spec(), m.engine); }},
          {"provider_serve_ns", json::Presence::kRequired,
           [](json::Reader& r, ServeMetrics& m) { return json::read_u64(r, m.provider_serve_ns); }},
      }};
  return spec;
}

base::Err<base::Error> fail(std::string_view text) { return base::err_text(std::string(text)); }

constexpr std::string_view kBadFrame = "serve chunk: bad/short frame";

}  // namespace

base::Bytes encode_serve_frame(const ServeChunk& chunk) {
  base::Bytes f;
  // The last branch takes whatever alternative is not named above it, here the tool calls. A new
  // chunk type needs its own branch, and a matching case in decode_serve_response.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TextChunk>) {
          f.reserve(1 + c.text.size());
          f.push_back(kFrameText);
          append_text(f, c.text);
        } else if constexpr (std::is_same_v<T, ErrorChunk>) {
          f.reserve(1 + c.text.size());
          f.push_back(kFrameError);
          append_text(f, c.text);
        } else if constexpr (std::is_same_v<T, DoneChunk>) {
          f.push_back(kFrameDone);
          // The count sits at a fixed place, bytes 1 to 8 after the tag, and the metrics JSON
          // fills the rest of the frame with no length of its own.
          put_u64_le(f, c.tokens);
          append_text(f, serve_metrics_json(c.metrics));
        } else {
          f.push_back(kFrameToolCalls);
          std::string s;
          tool_calls_to_json(c.calls, s);
          append_text(f, s);
        }
      },
      chunk);
  return f;
}

// Adds the length prefix, which counts the frame but not itself. A 3-byte frame added to a 10-byte
// body gives 17 bytes: 03 00 00 00 at offset 10, the frame at 14. `frame` must not point into
// `body`, since the resize may move its storage.
void append_body_frame(base::Bytes& body, base::BytesView frame) {
  // One resize and two copies: this runs once per streamed piece.
  const std::size_t at = body.size();
  body.resize(at + 4 + frame.size());
  std::uint8_t* p = body.data() + at;
  const auto n = static_cast<std::uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!frame.empty()) std::memcpy(p + 4, frame.data(), frame.size());
}

base::Bytes concat_serve_frames(const std::vector<base::Bytes>& frames) {
  std::size_t total = 0;
  // The 4 is the length prefix of each frame; with the exact total reserved, the appends below do
  // not reallocate.
  for (const auto& f : frames) total += 4 + f.size();
  base::Bytes body;
  body.reserve(total);
  for (const auto& f : frames) append_body_frame(body, f);
  return body;
}

base::Bytes error_body(std::string_view text) {
  base::Bytes body;
  body.reserve(5 + text.size());
  // The length includes the tag byte, so "busy" gets length 5 and the body is 9 bytes. The result
  // equals an ErrorChunk frame put through append_body_frame, without the intermediate buffer.
  put_u32_le(body, static_cast<std::uint32_t>(1 + text.size()));
  body.push_back(kFrameError);
  append_text(body, text);
  return body;
}

base::Result<std::vector<ServeChunk>, base::Error> decode_serve_response(base::BytesView body) {
  std::vector<ServeChunk> chunks;
  std::size_t pos = 0;
  const std::size_t size = body.size();
  {
    // Count the frames first so the list is allocated once.
    std::size_t count = 0;
    for (std::size_t p = 0; size - p >= 4;) {
      const std::uint32_t n = get_u32_le(body.data() + p);
      // A cut-off frame just ends the count, which serves the reservation alone; the loop below
      // reports the error.
      if (size - p - 4 < n) break;
      ++count;
      p += 4 + std::size_t{n};
      if (p >= size) break;
    }
    chunks.reserve(count);
  }
  // `pos` never passes `size`, so the unsigned subtractions cannot wrap. An empty body gives an
  // empty list, not an error, while one bad frame fails the whole response, including chunks
  // already decoded.
  while (pos < size) {
    if (size - pos < 4) return fail("serve response: truncated length prefix");
    const std::uint32_t n = get_u32_le(body.data() + pos);
    // Compare against what remains, never pos + n: n comes from the peer.
    if (size - pos - 4 < n) return fail("serve response: truncated chunk body");
    // Must come before the tag is read and before `n - 1`, which would wrap to a huge length.
    if (n == 0) return fail(kBadFrame);
    const std::uint8_t* f = body.data() + pos + 4;
    const std::string_view rest(reinterpret_cast<const char*>(f + 1), n - 1);
    switch (f[0]) {
      case kFrameText:
        chunks.emplace_back(TextChunk{base::utf8::lossy(rest)});
        break;
      case kFrameError:
        chunks.emplace_back(ErrorChunk{base::utf8::lossy(rest)});
        break;
      case kFrameDone: {
        // Nine bytes are the tag and the 64-bit count. A shorter frame would make the read run
        // past it and substr(8) throw; exactly nine leaves empty metrics text, which is allowed.
        if (n < 9) return fail(kBadFrame);
        DoneChunk d;
        d.tokens = get_u64_le(f + 1);
        auto m = json::struct_from_json(rest.substr(8), serve_metrics_spec());
        if (m) d.metrics = *m;  // unreadable metrics: tokens kept, metrics 0
        chunks.emplace_back(std::move(d));
        break;
      }
      case kFrameToolCalls: {
        auto calls = tool_calls_from_json(rest);
        // Unlike metrics, tool calls are the content itself, so a frame that cannot be parsed is
        // an error.
        if (!calls) return fail("serve chunk: bad tool_calls frame: " + calls.error().to_string());
        chunks.emplace_back(ToolCallsChunk{std::move(*calls)});
        break;
      }
      default:
        return fail(kBadFrame);
    }
    pos += 4 + std::size_t{n};
  }
  return chunks;
}

// The first byte tells the outcome. Only a ready reply carries more: the body follows unchanged
// and runs to the end of the message, with no length in front.
base::Bytes encode_fetch_reply(const FetchReply& reply) {
  return std::visit(
      [](const auto& r) -> base::Bytes {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, FetchReady>) {
          base::Bytes out;
          out.reserve(1 + r.body.size());
          out.push_back(0x01);
          out.insert(out.end(), r.body.begin(), r.body.end());
          return out;
        } else if constexpr (std::is_same_v<T, FetchPending>) {
          return {0x02};
        } else if constexpr (std::is_same_v<T, FetchNotFound>) {
          return {0x03};
        } else {
          return {0x04};
        }
      },
      reply);
}

// Writes a six-byte header, then the body. Index 3 with done set gives F1 00 00 00 03 01. It takes
// a view, so a caller holding the bytes elsewhere need not build a StreamChunks first.
base::Bytes encode_stream_chunks(std::uint32_t next_index, bool done, base::BytesView body) {
  base::Bytes out;
  out.reserve(kStreamHeaderLen + body.size());
  out.push_back(0xF1);
  put_u32_be(out, next_index);
  out.push_back(done ? 1 : 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes encode_stream_frame(const StreamReply& reply) {
  return std::visit(
      [](const auto& r) -> base::Bytes {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, StreamChunks>) {
          return encode_stream_chunks(r.next_index, r.done, r.body);
        } else if constexpr (std::is_same_v<T, StreamNotFound>) {
          return {0xF2};
        } else if constexpr (std::is_same_v<T, StreamForbidden>) {
          return {0xF3};
        } else {
          // Reached by the overloaded reply, the one alternative not named above;
          // decode_stream_frame maps 0xF4 back to it.
          return {0xF4};
        }
      },
      reply);
}

base::Result<StreamReply, base::Error> decode_stream_frame(base::BytesView bytes) {
  if (bytes.empty()) return fail("fetch-chunks: bad/empty frame");
  switch (bytes[0]) {
    case 0xF1: {
      // Guards the fixed offsets read below. A header with nothing after it is valid and gives an
      // empty body.
      if (bytes.size() < kStreamHeaderLen) return fail("fetch-chunks: short header");
      StreamChunks c;
      c.next_index = get_u32_be(bytes.data() + 1);
      // Any non-zero byte counts as done, though the encoder writes only 1.
      c.done = bytes[5] != 0;
      c.body.assign(bytes.begin() + kStreamHeaderLen, bytes.end());
      return StreamReply{std::move(c)};
    }
    // The three status replies are told by their tag alone; bytes after it are ignored.
    case 0xF2:
      return StreamReply{StreamNotFound{}};
    case 0xF3:
      return StreamReply{StreamForbidden{}};
    case 0xF4:
      return StreamReply{StreamOverloaded{}};
    default:
      return fail("fetch-chunks: bad/empty frame");
  }
}

base::Bytes encode_fetch_request(const Nonce& nonce) {
  base::Bytes out;
  out.reserve(kFetchRequestLen);
  out.push_back(static_cast<std::uint8_t>(MessageKind::kResultFetch));
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

base::Bytes encode_stream_poll(const Nonce& nonce, std::uint32_t index) {
  base::Bytes out;
  out.reserve(kStreamPollLen);
  out.push_back(static_cast<std::uint8_t>(MessageKind::kStreamPoll));
  out.insert(out.end(), nonce.begin(), nonce.end());
  put_u32_be(out, index);
  return out;
}

// The length must match exactly, so a longer message is refused too. It is tested first, which
// keeps payload[0] from being read on an empty payload.
std::optional<Nonce> parse_fetch_request(base::BytesView payload) {
  if (payload.size() != kFetchRequestLen || payload[0] != static_cast<std::uint8_t>(MessageKind::kResultFetch)) {
    return std::nullopt;
  }
  Nonce n;
  std::memcpy(n.data(), payload.data() + 1, n.size());
  return n;
}

std::optional<StreamPoll> parse_stream_poll(base::BytesView payload) {
  if (payload.size() != kStreamPollLen || payload[0] != static_cast<std::uint8_t>(MessageKind::kStreamPoll)) {
    return std::nullopt;
  }
  StreamPoll p;
  std::memcpy(p.nonce.data(), payload.data() + 1, p.nonce.size());
  // The index follows the kind byte and the 16-byte nonce, so it starts at offset 17, where
  // encode_stream_poll puts it.
  p.index = get_u32_be(payload.data() + 17);
  return p;
}

// The text follows the lead byte directly, with no length prefix, so this is not interchangeable
// with error_body.
base::Bytes receipt_refusal(std::string_view text) {
  base::Bytes out{0x01};
  append_text(out, text);
  return out;
}

// The requester parses the answer by the kind of its request, so each fault must use that kind's
// own reply form. A generic error body sent to a fetch, for example, would begin with a length
// byte where the outcome tag is expected. A new message kind needs a case here, or it is answered
// as an unsupported method.
base::Bytes fault_reply(base::BytesView request_payload) {
  if (request_payload.empty()) return error_body(kUnsupportedMethod);
  switch (request_payload[0]) {
    case static_cast<std::uint8_t>(MessageKind::kBufferedServe):
      return error_body(kGenerationFailed);
    case static_cast<std::uint8_t>(MessageKind::kResultFetch):
      return encode_fetch_reply(FetchNotFound{});
    case static_cast<std::uint8_t>(MessageKind::kReceiptExchange):
      return receipt_refusal(kGenerationFailed);
    case static_cast<std::uint8_t>(MessageKind::kStreamOpen):
      // The cursor after the one frame carried, as in every final stream reply.
      return encode_stream_frame(StreamChunks{1, true, error_body(kGenerationFailed)});
    case static_cast<std::uint8_t>(MessageKind::kStreamPoll):
      // A poll reply has no error text form of its own, so the fault is given as a bare status
      // tag.
      return encode_stream_frame(StreamNotFound{});
    case static_cast<std::uint8_t>(MessageKind::kRemoteScopeSet): {
      // The compact RemoteScopeAck form {"Refused":"<text>"}.
      std::string s = "{\"Refused\":";
      json::write_string(s, kGenerationFailed);
      s += '}';
      return base::to_bytes(s);
    }
    default:
      return error_body(kUnsupportedMethod);
  }
}

}  // namespace agent::serve
