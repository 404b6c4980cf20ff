// fuzz-deps: velthorne_network velthorne_p2p velthorne_protocol velthorne_base
// Registry queries and replies from a peer. The input is what the peer sends
// on the stream: a 4-byte length, the body, maybe more. The frame reader
// refuses a length over 1 MiB after the prefix alone, reports a stream that
// ends early, never reads past the frame and agrees with the pure decoders;
// the bytes after the prefix also go to the decoders directly, matching
// length or not. What decodes re-encodes to the same value and the same
// text, and survives a write and a read on a stream.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/check.hpp"
#include "network/src/registry_proto/codec.hpp"
#include "network/tests/support/scripted_stream.hpp"

namespace {

namespace reg = network::registry;
using network::FrameErrc;
using network::test::framed;
using network::test::run_sync;
using network::test::ScriptedStream;

// The frame reader's outcome, against what the prefix and the bytes say.
template <typename T, typename Decoded>
void check_read(base::BytesView in, const base::Result<T, network::FrameError>& r, const ScriptedStream& s,
                const Decoded& decode) {
  if (in.size() < network::kFramePrefixSize) {
    FUZZ_CHECK(!r && r.error().kind == FrameErrc::kUnexpectedEof);
    return;
  }
  const std::uint32_t claimed = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
  if (claimed > reg::kMaxMsgSize) {
    FUZZ_CHECK(!r && r.error().kind == FrameErrc::kInvalidData && r.error().message == reg::kTooLargeText);
    FUZZ_CHECK(s.consumed == network::kFramePrefixSize);
    return;
  }
  if (in.size() - network::kFramePrefixSize < claimed) {
    FUZZ_CHECK(!r && r.error().kind == FrameErrc::kUnexpectedEof);
    return;
  }
  FUZZ_CHECK(s.consumed == network::kFramePrefixSize + claimed);
  auto d = decode(in.subspan(network::kFramePrefixSize, claimed));
  FUZZ_CHECK(r.has_value() == d.has_value());
  if (d) {
    FUZZ_CHECK(*r == *d);
  } else {
    FUZZ_CHECK(r.error().kind == FrameErrc::kInvalidData && r.error().message == d.error());
  }
}

void query_round_trip(const reg::RegistryQuery& q) {
  const std::string once = reg::registry_query_json(q);
  auto again = reg::registry_query_from_json(base::as_bytes(once));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == q);
  FUZZ_CHECK(reg::registry_query_json(*again) == once);
  ScriptedStream w;
  FUZZ_CHECK(run_sync(reg::registry_write_request(w, q)).has_value());
  FUZZ_CHECK(w.written == framed(base::as_bytes(once)) && w.write_closed);
  ScriptedStream r(w.written);
  auto back = run_sync(reg::registry_read_request(r));
  FUZZ_CHECK(back.has_value() && *back == q);
}

void reply_round_trip(const reg::RegistryReply& rep) {
  const std::string once = reg::registry_reply_json(rep);
  auto again = reg::registry_reply_from_json(base::as_bytes(once));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == rep);
  FUZZ_CHECK(reg::registry_reply_json(*again) == once);
  ScriptedStream w;
  FUZZ_CHECK(run_sync(reg::registry_write_response(w, rep)).has_value());
  FUZZ_CHECK(w.written == framed(base::as_bytes(once)) && w.write_closed);
  ScriptedStream r(w.written);
  auto back = run_sync(reg::registry_read_response(r));
  FUZZ_CHECK(back.has_value() && *back == rep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView in(data, size);
  const base::Bytes bytes(in.begin(), in.end());

  {
    ScriptedStream s(bytes);
    auto r = run_sync(reg::registry_read_request(s));
    check_read(in, r, s, [](base::BytesView b) { return reg::registry_query_from_json(b); });
  }
  {
    ScriptedStream s(bytes);
    s.max_piece = 3;  // the body arrives in small pieces
    auto r = run_sync(reg::registry_read_response(s));
    check_read(in, r, s, [](base::BytesView b) { return reg::registry_reply_from_json(b); });
  }

  const base::BytesView body = in.size() >= network::kFramePrefixSize ? in.subspan(network::kFramePrefixSize) : in;
  const reg::RegistryCodec codec;
  auto q = reg::registry_query_from_json(body);
  FUZZ_CHECK(codec.decode_request(body).has_value() == q.has_value());
  if (q) query_round_trip(*q);
  auto rep = reg::registry_reply_from_json(body);
  FUZZ_CHECK(codec.decode_response(body).has_value() == rep.has_value());
  if (rep) reply_round_trip(*rep);
  return 0;
}
