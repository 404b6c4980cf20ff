// The proxy and registry codecs on scripted streams: the length prefix is
// read and checked before any body byte, bodies arrive in bounded pieces, the
// readers stop at the frame's end, and the writers frame and close.
#include <gtest/gtest.h>

#include <string>

#include "network/src/proxy/codec.hpp"
#include "network/src/registry_proto/codec.hpp"
#include "network/tests/support/scripted_stream.hpp"
#include "protocol/src/sig.hpp"

namespace VELTHORNE_UNITY_ID {

using network::FrameErrc;
using network::test::framed;
using network::test::run_sync;
using network::test::ScriptedStream;

// Byte i is (i * 7 + 3) mod 256, so a body runs 3, 10, 17 and on, and neighbouring bytes differ.
// Bytes lost, doubled or swapped with a neighbour then show in the comparison, where a body of
// equal bytes could show only a wrong length.
base::Bytes filled(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(ProxyCodec, LengthLimitIsCheckedBeforeTheBody) {
  struct Case {
    const char* name;
    // The number put in the prefix, kept apart from the bytes sent so that a frame can claim
    // nearly 4 GiB while carrying 16 bytes.
    std::uint32_t claimed;
    std::size_t sent;  // body bytes actually on the stream
    bool ok;
  };
  const Case cases[] = {
      {"empty", 0, 0, true},
      {"one chunk", 65'536, 65'536, true},
      {"chunk and a byte", 65'537, 65'537, true},
      {"exactly the limit", 104'857'600, 104'857'600, true},
      {"one over the limit", 104'857'601, 16, false},
      {"largest prefix", 0xFFFFFFFFu, 16, false},
  };
  for (const auto& c : cases) {
    const auto body = filled(c.sent);
    ScriptedStream s(framed(body, c.claimed));
    auto r = run_sync(network::proxy::proxy_read_request(s));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, body) << c.name;
      // Entry 0 is the four-byte prefix, so the check starts at 1. No body read may ask for more
      // than 65,536 bytes, whatever length the prefix claims.
      for (std::size_t i = 1; i < s.requests.size(); ++i) EXPECT_LE(s.requests[i], 65'536u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, FrameErrc::kInvalidData) << c.name;
      EXPECT_EQ(r.error().message, "message exceeds MAX_MSG_SIZE") << c.name;
      // Sixteen body bytes were there to take, so a count of 4 shows that the refusal rests on the
      // prefix alone.
      EXPECT_EQ(s.consumed, 4u) << c.name << ": body bytes were read";
    }
  }
}

TEST(ProxyCodec, BodiesArriveInPiecesOfAtMostOneChunk) {
  ScriptedStream s(framed(filled(65'537)));
  auto r = run_sync(network::proxy::read_proxy_frame(s));
  ASSERT_TRUE(r);
  // The prefix, then 65,536 and 1 (the stream gives all that is asked).
  EXPECT_EQ(s.requests, (std::vector<std::size_t>{4, 65'536, 1}));
}

TEST(ProxyCodec, EndOfStreamInsideAFrameAndTrailingBytes) {
  {
    ScriptedStream s(base::Bytes{0, 0, 1});  // three prefix bytes
    auto r = run_sync(network::proxy::read_proxy_frame(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameErrc::kUnexpectedEof);
  }
  {
    auto bytes = framed(filled(100));
    bytes.resize(4 + 50);  // half the body
    ScriptedStream s(bytes);
    // Pieces of at most 7 bytes make the reader gather the frame over many reads; the end after 50
    // of the claimed 100 body bytes must still count as a cut frame.
    s.max_piece = 7;
    auto r = run_sync(network::proxy::read_proxy_frame(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameErrc::kUnexpectedEof);
  }
  {
    auto bytes = framed(filled(10));
    ScriptedStream reset_mid(base::Bytes(bytes.begin(), bytes.begin() + 8));
    // The prefix and 4 of the 10 body bytes arrive, then a reset instead of a plain end. The
    // reader must pass on the stream's own error, not report kUnexpectedEof, so that a caller can
    // tell the two apart.
    reset_mid.end_error = p2p::StreamErrc::kReset;
    auto r = run_sync(network::proxy::read_proxy_frame(reset_mid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameErrc::kStream);
    EXPECT_EQ(r.error().stream, p2p::StreamErrc::kReset);
  }
  {
    auto bytes = framed(filled(10));
    bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
    ScriptedStream s(bytes);
    auto r = run_sync(network::proxy::read_proxy_frame(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
    EXPECT_EQ(s.consumed, 14u);  // what follows the body is left unread
    // Reading a frame leaves the write side open, as a reply on the same stream needs it.
    EXPECT_FALSE(s.write_closed);
  }
}

TEST(ProxyCodec, WritersFrameTheBodyAndCloseTheirSide) {
  {
    ScriptedStream s;
    ASSERT_TRUE(run_sync(network::proxy::proxy_write_response(s, {})));
    EXPECT_EQ(s.written, (base::Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(s.write_closed);
  }
  // Small and large bodies (the large one is written in two pieces) read back.
  for (std::size_t n : {std::size_t{1}, std::size_t{65'536}, std::size_t{65'537}, std::size_t{3'000'000}}) {
    ScriptedStream w;
    const auto body = filled(n);
    ASSERT_TRUE(run_sync(network::proxy::proxy_write_request(w, body)));
    EXPECT_EQ(w.written, framed(body)) << n;
    ScriptedStream r(w.written);
    auto back = run_sync(network::proxy::proxy_read_request(r));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, body) << n;
  }
  // The writer does not enforce the limit; the reader on the far side does.
  {
    ScriptedStream w;
    ASSERT_TRUE(run_sync(network::proxy::proxy_write_request(w, base::Bytes(104'857'601))));
    ScriptedStream r(w.written);
    auto back = run_sync(network::proxy::proxy_read_request(r));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, "message exceeds MAX_MSG_SIZE");
  }
  {
    ScriptedStream w;
    w.write_error = p2p::StreamErrc::kConnectionClosed;
    auto st = run_sync(network::proxy::proxy_write_request(w, filled(5)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().stream, p2p::StreamErrc::kConnectionClosed);
  }
}

// --- registry ---

protocol::PeerRecord record(std::string model) {
  // The fixed seed gives every record the same key and peer id, so records made here differ by
  // model_id and by what signing makes of it.
  protocol::Ed25519Seed seed;
  seed.fill(9);
  protocol::PeerRecord r;
  r.peer_id = protocol::velthorne_peer_id(protocol::ed25519_public_key(seed));
  r.model_id = std::move(model);
  r.host = "203.0.113.7";
  r.port = 4001;
  r.updated_unix_ms = 1'700'000'000'000;
  // Signing comes after every field is set, and the signed result is what gets returned.
  auto s = protocol::sign_peer_record(r, seed);
  // ASSERT_TRUE would not compile here: it returns without a value, and this function returns a
  // record.
  EXPECT_TRUE(s);
  return *s;
}

base::Bytes text_bytes(const std::string& s) { return base::to_bytes(s); }

TEST(RegistryCodec, QueryAndReplyOnTheWire) {
  ScriptedStream w;
  ASSERT_TRUE(run_sync(network::registry::registry_write_request(w, {"llama/8b/int4/3f2a9c0d4e5b6a71"})));
  // The JSON is compared byte for byte, with no spaces, so a change in layout fails here even if
  // it still parses.
  EXPECT_EQ(w.written, framed(text_bytes("{\"model_id\":\"llama/8b/int4/3f2a9c0d4e5b6a71\"}")));
  EXPECT_TRUE(w.write_closed);
  ScriptedStream rq(w.written);
  auto q = run_sync(network::registry::registry_read_request(rq));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->model_id, "llama/8b/int4/3f2a9c0d4e5b6a71");

  network::registry::RegistryReply reply{{record("a/b/c/d"), record("e/f/g/h")}};
  ScriptedStream wr;
  ASSERT_TRUE(run_sync(network::registry::registry_write_response(wr, reply)));
  ScriptedStream rr(wr.written);
  auto back = run_sync(network::registry::registry_read_response(rr));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, reply);
}

TEST(RegistryCodec, ReplyBodies) {
  const std::string rec = protocol::peer_record_to_json(record("a/b/c/d"));
  std::string no_port = rec;
  const auto at = no_port.find("\"port\":");
  // erase with npos as its start would throw, so a missing key stops the test here.
  ASSERT_NE(at, std::string::npos);
  // Cuts from the key through the next comma, both included, so what is left is still valid JSON
  // that lacks just this field. It relies on another field following port.
  no_port.erase(at, no_port.find(',', at) - at + 1);
  struct Case {
    std::string body;
    std::size_t records;  // when accepted
    std::string error;    // a piece of the error text, when refused
  };
  // Accepted: unknown fields are skipped, an array may stand for the object with its fields by
  // position, and whitespace may follow. Refused: a missing or repeated field, a second document
  // after the first, an empty body. One bad record refuses the whole reply, even next to a good
  // one.
  const Case cases[] = {
      {"{\"records\":[]}", 0, ""},
      {"{\"other\":{\"x\":[1,2]},\"records\":[" + rec + "]}", 1, ""},
      {"[[" + rec + "]]", 1, ""},
      {"{\"records\":[]}\n", 0, ""},
      {"{}", 0, "missing field `records`"},
      {"[]", 0, "struct RegistryReply with 1 element"},
      {"{\"records\":[],\"records\":[]}", 0, "duplicate field `records`"},
      {"{\"records\":[" + rec + "," + no_port + "]}", 0, "missing field `port`"},
      {"{\"records\":[]}{\"records\":[]}", 0, "trailing characters"},
      {"", 0, "EOF"},
  };
  for (const auto& c : cases) {
    ScriptedStream s(framed(text_bytes(c.body)));
    auto r = run_sync(network::registry::registry_read_response(s));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(r->records.size(), c.records) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, FrameErrc::kInvalidData) << c.body;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.body << " -> " << r.error().message;
    }
  }
}

TEST(RegistryCodec, QueryBodies) {
  // An empty second string marks a body that must be accepted; both such bodies name the model m,
  // so one check serves them.
  const std::pair<std::string, std::string> cases[] = {
      {"[\"m\"]", ""},
      {"{\"model_id\":\"m\",\"extra\":true}", ""},
      {"[]", "struct RegistryQuery with 1 element"},
      {"{\"model_id\":5}", "invalid type"},
  };
  for (const auto& [body, error] : cases) {
    ScriptedStream s(framed(text_bytes(body)));
    auto r = run_sync(network::registry::registry_read_request(s));
    if (error.empty()) {
      ASSERT_TRUE(r) << body;
      EXPECT_EQ(r->model_id, "m");
    } else {
      ASSERT_FALSE(r) << body;
      EXPECT_NE(r.error().message.find(error), std::string::npos) << r.error().message;
    }
  }
}

TEST(RegistryCodec, OneMebibyteIsTheLimit) {
  std::string body = "{\"records\":[]}";
  // Spaces after the JSON are legal, so padding brings the body to exactly 1,048,576 bytes without
  // changing what it means. The limit counts the body alone: the four prefix bytes come on top.
  body.resize(1'048'576, ' ');
  ScriptedStream ok(framed(text_bytes(body)));
  auto r = run_sync(network::registry::registry_read_response(ok));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->records.empty());

  body.push_back(' ');
  ScriptedStream over(framed(text_bytes(body)));
  auto refused = run_sync(network::registry::read_registry_frame(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "registry message exceeds MAX_MSG_SIZE");
  // As in the proxy reader, the refusal comes after the prefix and before any body byte.
  EXPECT_EQ(over.consumed, 4u);
}

}  // namespace
