// Byte layouts of the inference channel: golden replies, body and stream
// decoders against malformed input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/src/serve/formats.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace agent::serve {
namespace VELTHORNE_UNITY_ID {

// Pins the bytes of the inference channel by comparing encoder output with hex spelled out in the
// tests or held in fixture files, and by feeding the decoders hand-made bytes, good and malformed.
// A serve frame is a type byte plus payload; concat_serve_frames puts a four-byte little-endian
// length before it to form a body, and decode_serve_response splits that body again. A stream
// reply carries such a body behind its own header and leaves it undecoded, so reading one takes
// decode_stream_frame first and decode_serve_response second.
std::string hex(const base::Bytes& b) { return base::hex_encode(b); }
// Bad hex records a failure but does not stop the test: the caller gets empty bytes and carries
// on, so a typo in a table row can show up as a second, decoder-level failure as well.
base::Bytes unhex(std::string_view h) {
  auto r = base::hex_decode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r ? *r : base::Bytes{};
}
base::Bytes bytes_of(std::string_view s) { return base::to_bytes(s); }

// Fixture files under agent/tests/fixtures/serve/, written by hand from the
// protocol's layouts, compared byte for byte with what the encoders produce.
base::Bytes fixture(const std::string& name) {
  // An unset variable fails the test here, yet the path still falls back to "." below, because
  // building a std::string from a null pointer is undefined.
  const char* root = std::getenv("VELTHORNE_SOURCE_DIR");
  EXPECT_NE(root, nullptr);
  // Binary mode matters on platforms that translate line endings, since these files hold raw
  // lengths and type bytes.
  std::ifstream in(std::string(root ? root : ".") + "/agent/tests/fixtures/serve/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  // Stream buffer iterators copy the bytes unformatted, so values that happen to be whitespace are
  // kept. A file that failed to open yields empty bytes, and the comparison in the caller then
  // fails too.
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ServeFormatsGolden, FixtureFiles) {
  EXPECT_EQ(fixture("overload_body.bin"), error_body(kProviderOverloaded));
  EXPECT_EQ(fixture("receipt_rate_limited_body.bin"), error_body(kReceiptRateLimited));
  EXPECT_EQ(fixture("unsupported_method_body.bin"), error_body(kUnsupportedMethod));
  // StreamChunks takes the next index, the done flag and the raw body, in that order. With an
  // empty body only the six header bytes remain.
  EXPECT_EQ(fixture("stream_ack.bin"), encode_stream_frame(StreamChunks{0, false, {}}));
  EXPECT_EQ(fixture("stream_poll_rate_limited_7.bin"), encode_stream_frame(StreamChunks{7, false, {}}));
}

// ---- golden bytes of every reply form ----

TEST(ServeFormatsGolden, OverloadBodyIs31Bytes) {
  const base::Bytes body = concat_serve_frames({encode_serve_frame(ErrorChunk{std::string(kProviderOverloaded)})});
  // 31 is 4 length bytes, 1 type byte and 26 characters of text. The length counts the type byte
  // but not itself, so it is 27, written 1b000000.
  EXPECT_EQ(body.size(), 31u);
  EXPECT_EQ(hex(body), "1b00000003" + hex(bytes_of("provider overloaded, retry")));
  EXPECT_EQ(body, error_body(kProviderOverloaded));
}

TEST(ServeFormatsGolden, ReceiptRateLimitedBodyIs32Bytes) {
  const base::Bytes body = error_body(kReceiptRateLimited);
  // One character more than the overload text: 27 characters plus the type byte give the length
  // 28, or 1c, and the four length bytes make 32.
  EXPECT_EQ(body.size(), 32u);
  EXPECT_EQ(hex(body), "1c00000003" + hex(bytes_of("receipt rate limited, retry")));
}

TEST(ServeFormatsGolden, UnsupportedMethodBody) {
  // 18 characters plus the type byte give the length 19, or 13 in hex.
  EXPECT_EQ(hex(error_body(kUnsupportedMethod)), "1300000003" + hex(bytes_of("unsupported method")));
}

TEST(ServeFormatsGolden, StreamReplies) {
  struct Case {
    StreamReply reply;
    std::string hex;
  };
  // Two byte orders meet in the third row. The stream index 0x01020304 is big-endian and appears
  // as 01020304, while the frame length inside the body is little-endian, so 2 appears as
  // 02000000. The 01 between them is the done flag.
  const std::vector<Case> cases = {
      {StreamChunks{0, false, {}}, "f10000000000"},  // the ack of a stream open
      {StreamChunks{7, false, {}}, "f10000000700"},  // a rate-limited poll at index 7
      {StreamChunks{0x01020304, true, error_body("x")}, "f10102030401" "0200000003" "78"},
      {StreamNotFound{}, "f2"},
      {StreamForbidden{}, "f3"},
      {StreamOverloaded{}, "f4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_stream_frame(c.reply)), c.hex);
    // Decoding starts from the literal and not from the encoder's output, so each direction is
    // held to the written bytes on its own.
    auto back = decode_stream_frame(unhex(c.hex));
    // Must be an ASSERT: the next line dereferences the result, which is only valid when it holds
    // a value.
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(*back, c.reply) << c.hex;
  }
}

TEST(ServeFormatsGolden, FetchReplies) {
  EXPECT_EQ(hex(encode_fetch_reply(FetchPending{})), "02");
  EXPECT_EQ(hex(encode_fetch_reply(FetchNotFound{})), "03");
  EXPECT_EQ(hex(encode_fetch_reply(FetchForbidden{})), "04");
  // A ready reply is the status byte 01 followed directly by the body. There is no outer length,
  // so the body runs to the end of the reply, and an empty body leaves the single byte 01.
  EXPECT_EQ(hex(encode_fetch_reply(FetchReady{error_body("e")})), "01" "0200000003" "65");
  EXPECT_EQ(hex(encode_fetch_reply(FetchReady{{}})), "01");
}

TEST(ServeFormatsGolden, Frames) {
  // A frame on its own has no length prefix, just the type byte and the payload. An empty text is
  // therefore one byte and still a valid frame.
  EXPECT_EQ(hex(encode_serve_frame(TextChunk{"hi"})), "016869");
  EXPECT_EQ(hex(encode_serve_frame(TextChunk{""})), "01");
  EXPECT_EQ(hex(encode_serve_frame(ErrorChunk{"no"})), "036e6f");

  DoneChunk d;
  // 0x0102 has two different bytes so that the order shows: the count is written as eight
  // little-endian bytes, 02 01 and then six zeros.
  d.tokens = 0x0102;
  // Distinct values from 1 to 7 make a swapped pair of metrics visible in the JSON below.
  d.metrics.engine = {1, 2, 3, 4, 5, 6};
  d.metrics.provider_serve_ns = 7;
  const std::string json =
      R"({"engine":{"total_duration_ns":1,"load_duration_ns":2,"prompt_eval_count":3,)"
      R"("prompt_eval_duration_ns":4,"eval_count":5,"eval_duration_ns":6},"provider_serve_ns":7})";
  EXPECT_EQ(hex(encode_serve_frame(d)), "02" "0201000000000000" + hex(bytes_of(json)));

  ToolCall call;
  call.id = "c1";
  call.type = "function";
  // The arguments are JSON text held in a string, not a nested object, so their quotes come out
  // escaped in the encoded frame.
  call.function = {"f", "{\"a\":1}"};
  EXPECT_EQ(hex(encode_serve_frame(ToolCallsChunk{{call}})),
            "04" + hex(bytes_of(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}])")));
}

TEST(ServeFormatsGolden, RequestPayloads) {
  Nonce n{};
  // Each nonce byte equals its position, so a shifted or reversed copy would change the hex.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(encode_fetch_request(n)), "11000102030405060708090a0b0c0d0e0f");
  // A poll is the type byte, the 16 nonce bytes and a big-endian u32 index, 21 bytes together. A
  // fetch request ends after the nonce, at 17.
  EXPECT_EQ(hex(encode_stream_poll(n, 0x0a0b0c0d)), "14000102030405060708090a0b0c0d0e0f0a0b0c0d");

  auto f = parse_fetch_request(encode_fetch_request(n));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, n);
  auto p = parse_stream_poll(encode_stream_poll(n, 9));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->nonce, n);
  EXPECT_EQ(p->index, 9u);

  // Any other length is no request of that kind (answered NotFound by the caller).
  base::Bytes fetch = encode_fetch_request(n);
  // The one buffer is used for both wrong lengths: removing a byte leaves 16, and the two pushes
  // below take it through the valid 17 to 18.
  fetch.pop_back();
  EXPECT_FALSE(parse_fetch_request(fetch).has_value());
  fetch.push_back(0);
  fetch.push_back(0);
  EXPECT_FALSE(parse_fetch_request(fetch).has_value());
  base::Bytes poll = encode_stream_poll(n, 1);
  poll.pop_back();
  EXPECT_FALSE(parse_stream_poll(poll).has_value());
  EXPECT_FALSE(parse_stream_poll({}).has_value());
}

TEST(ServeFormatsGolden, FaultReplyPerKind) {
  // The reply form is picked from the request's first byte alone; these inputs hold nothing after
  // it, so fault_reply has to cope with a request cut off before its nonce.
  EXPECT_EQ(fault_reply(unhex("10")), error_body(kGenerationFailed));
  EXPECT_EQ(hex(fault_reply(unhex("11"))), "03");
  // For this kind the text follows the status byte 01 bare, without the length and type byte that
  // error_body would add.
  EXPECT_EQ(hex(fault_reply(unhex("12"))), "01" + hex(bytes_of(kGenerationFailed)));
  // The failure travels as a chunk reply with next index 1 and done set, so the poller receives
  // the error body and the end of the stream together.
  EXPECT_EQ(fault_reply(unhex("13")), encode_stream_frame(StreamChunks{1, true, error_body(kGenerationFailed)}));
  EXPECT_EQ(hex(fault_reply(unhex("14"))), "f2");
  EXPECT_EQ(base::as_chars(fault_reply(unhex("15"))), R"({"Refused":"provider generation failed"})");
  // With no first byte to choose by, an empty request gets the same answer as an unknown kind such
  // as 42.
  EXPECT_EQ(fault_reply({}), error_body(kUnsupportedMethod));
  EXPECT_EQ(fault_reply(unhex("42")), error_body(kUnsupportedMethod));
}

// ---- buffered body decoder ----

TEST(ServeDecode, RoundTripsEveryChunkKind) {
  ToolCall call;
  call.id = "call_1";
  call.function = {"lookup", "{}"};
  DoneChunk done;
  done.tokens = 42;
  done.metrics.engine.eval_count = 42;
  done.metrics.provider_serve_ns = 123456789;
  // The empty text has to come back as a chunk of its own and not be dropped or merged. The bytes
  // C3 A9 are valid UTF-8, so the decoder's replacement of bad sequences must leave them alone.
  const std::vector<ServeChunk> chunks = {TextChunk{"Hel"}, TextChunk{""}, TextChunk{"lo \xC3\xA9"},
                                          ToolCallsChunk{{call}}, done};
  std::vector<base::Bytes> frames;
  for (const auto& c : chunks) frames.push_back(encode_serve_frame(c));
  auto back = decode_serve_response(concat_serve_frames(frames));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, chunks);
}

TEST(ServeDecode, EmptyBodyIsNoChunks) {
  // Zero bytes are a valid body with no frames, not a truncated length prefix; that error needs
  // one to three stray bytes.
  auto r = decode_serve_response({});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(ServeDecode, MalformedBodies) {
  const std::string good = "0200000001" "61";  // Text "a"
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  // One bad frame fails the whole body, even after a good one. Lengths are little-endian: 05000000
  // promises five bytes where two follow. The ffffffff row needs a bounds check that does not wrap
  // when the length is added to an offset. A done frame needs at least nine bytes, the type and a
  // u64 count, so the row with eight is refused although its length prefix is right.
  const std::vector<Case> cases = {
      {"zero length prefix", "00000000", "serve chunk: bad/short frame"},
      {"zero length after good frame", good + "00000000", "serve chunk: bad/short frame"},
      {"3-byte tail", good + "010000", "serve response: truncated length prefix"},
      {"1-byte body", "01", "serve response: truncated length prefix"},
      {"length beyond body", "05000000" "0161", "serve response: truncated chunk body"},
      {"length near u32 max", "ffffffff" "01", "serve response: truncated chunk body"},
      {"unknown frame type", "0100000005", "serve chunk: bad/short frame"},
      {"frame type 0", "0100000000", "serve chunk: bad/short frame"},
      {"done of 8 bytes", "08000000" "02" "01000000000000", "serve chunk: bad/short frame"},
      {"done of 1 byte", "0100000002", "serve chunk: bad/short frame"},
      {"tool calls object", "03000000" "04" "7b7d",
       "serve chunk: bad tool_calls frame: invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = decode_serve_response(unhex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.name;
    // For this row only the fixed prefix is compared, so the full text in its error column serves
    // as an illustration.
    if (std::string_view(c.name) == "tool calls object") {
      // The JSON layer's own wording follows the fixed prefix.
      EXPECT_EQ(r.error().message.rfind("serve chunk: bad tool_calls frame: ", 0), 0u) << r.error().message;
      // The message must be longer than the prefix, which proves that the parser's detail was
      // appended.
      EXPECT_GT(r.error().message.size(), std::string_view("serve chunk: bad tool_calls frame: ").size());
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ServeDecode, DoneFrameMetricsAreBestEffort) {
  struct Case {
    const char* name;
    std::string json;
  };
  // Each row has a readable token count and metrics that cannot be used. Metrics are all or
  // nothing: the second row has a complete engine object, yet it is dropped because
  // provider_serve_ns is missing.
  const std::vector<Case> cases = {
      {"no json", ""},
      {"missing provider_serve_ns", R"({"engine":{"total_duration_ns":1,"load_duration_ns":2,"prompt_eval_count":3,)"
                                    R"("prompt_eval_duration_ns":4,"eval_count":5,"eval_duration_ns":6}})"},
      {"not json", "garbage"},
      {"trailing", R"({"engine":{"total_duration_ns":1,"load_duration_ns":2,"prompt_eval_count":3,)"
                   R"("prompt_eval_duration_ns":4,"eval_count":5,"eval_duration_ns":6},"provider_serve_ns":7} x)"},
      {"duplicate", R"({"provider_serve_ns":1,"provider_serve_ns":2})"},
  };
  for (const auto& c : cases) {
    // The nine-byte head of a done frame: the type byte and the token count 9 in little-endian
    // order. The JSON appended below may be empty.
    base::Bytes frame{kFrameDone, 9, 0, 0, 0, 0, 0, 0, 0};
    frame.insert(frame.end(), c.json.begin(), c.json.end());
    auto r = decode_serve_response(concat_serve_frames({frame}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const auto* d = std::get_if<DoneChunk>(&(*r)[0]);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->tokens, 9u) << c.name;
    // Compares with default metrics, so a parser that filled some fields before failing would be
    // caught.
    EXPECT_EQ(d->metrics, ServeMetrics{}) << c.name;
  }
  // Unknown keys are skipped, in any order.
  const std::string ok =
      R"({"x":[1,{"y":2}],"provider_serve_ns":7,"engine":{"eval_duration_ns":6,"eval_count":5,)"
      R"("prompt_eval_duration_ns":4,"prompt_eval_count":3,"load_duration_ns":2,"total_duration_ns":1}} )";
  // The JSON above ends in a space, which is accepted, whereas the " x" of the earlier trailing
  // row is not. Its engine keys run in reverse, so the values below prove matching by name and not
  // by position.
  base::Bytes frame{kFrameDone, 1, 0, 0, 0, 0, 0, 0, 0};
  frame.insert(frame.end(), ok.begin(), ok.end());
  auto r = decode_serve_response(concat_serve_frames({frame}));
  ASSERT_TRUE(r.has_value());
  const auto& d = std::get<DoneChunk>((*r)[0]);
  EXPECT_EQ(d.metrics.provider_serve_ns, 7u);
  EXPECT_EQ(d.metrics.engine, (EngineMetrics{1, 2, 3, 4, 5, 6}));
}

TEST(ServeDecode, InvalidUtf8IsReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off sequence that was valid so far becomes one replacement, so E2 82 gives one. A byte
  // that cannot continue its lead ends the sequence there: A0 may not follow ED, so ED A0 80 gives
  // three. In E2 28 A1 the 28 is a plain "(" and survives between two replacements. The first
  // literal is split because the b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                             // truncated 2-byte sequence
      {"\xE2\x82", r},                         // truncated 3-byte: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},        // euro sign intact
      {"\xED\xA0\x80", r + r + r},             // surrogate: each byte invalid
      {"\xC0\xAF", r + r},                     // overlong
      {"\xF0\x9F\x98", r},                     // truncated 4-byte
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xE2\x28\xA1", r + "(" + r},
  };
  for (const auto& c : cases) {
    // The helper and both text-carrying frame kinds are held to the same output, so the decoder
    // cannot drift to a different replacement rule.
    EXPECT_EQ(base::utf8::lossy(c.in), c.out);
    base::Bytes text_frame{kFrameText};
    text_frame.insert(text_frame.end(), c.in.begin(), c.in.end());
    base::Bytes error_frame{kFrameError};
    error_frame.insert(error_frame.end(), c.in.begin(), c.in.end());
    auto d = decode_serve_response(concat_serve_frames({text_frame, error_frame}));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::get<TextChunk>((*d)[0]).text, c.out);
    EXPECT_EQ(std::get<ErrorChunk>((*d)[1]).text, c.out);
  }
}

// ---- stream reply decoder ----

TEST(StreamDecode, Malformed) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // A chunk reply needs six header bytes: the tag, four for the index and one for done. The last
  // row has five and lacks only the done byte. An unknown tag gets the same message as empty
  // input.
  const std::vector<Case> cases = {
      {"", "fetch-chunks: bad/empty frame"},
      {"f5", "fetch-chunks: bad/empty frame"},
      {"00", "fetch-chunks: bad/empty frame"},
      {"f1", "fetch-chunks: short header"},
      {"f100000000", "fetch-chunks: short header"},  // 5 bytes
  };
  for (const auto& c : cases) {
    auto r = decode_stream_frame(unhex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message, c.error) << c.hex;
  }
}

TEST(StreamDecode, StatusBytesIgnoreTheRestAndChunksKeepTheBody) {
  auto nf = decode_stream_frame(unhex("f2ffff"));
  ASSERT_TRUE(nf.has_value());
  EXPECT_TRUE(std::holds_alternative<StreamNotFound>(*nf));

  // Reads as tag f1, index 2, done byte 07, then seven body bytes: a complete frame holding "a"
  // and one stray 00.
  auto c = decode_stream_frame(unhex("f1000000020702000000016100"));
  ASSERT_TRUE(c.has_value());
  // A reference into the variant held by c, so c must outlive the checks below.
  const auto& ch = std::get<StreamChunks>(*c);
  EXPECT_EQ(ch.next_index, 2u);
  EXPECT_TRUE(ch.done);  // any non-zero done byte
  EXPECT_EQ(hex(ch.body), "02000000016100");
  // The raw body is decoded later, and here it carries a bad frame tail.
  auto body = decode_serve_response(ch.body);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "serve response: truncated length prefix");
}

}  // namespace
}  // namespace agent::serve
