// fuzz-deps: velthorne_network velthorne_p2p velthorne_base
// Tensor-protocol frames from a peer. The first input byte shapes the
// stream: its low seven bits cap each read the stream answers (0: no cap),
// its top bit ends the stream with a reset instead of a clean end. The rest
// is what the peer sends: a 4-byte length, the body, maybe more.
// A length over 100 MiB is refused after the prefix alone; no read asks for
// more than one 64 KiB piece; a stream that ends early gives no message;
// nothing past the frame is read. A body read re-frames to the same bytes,
// and the codec passes it through unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "network/src/proxy/codec.hpp"
#include "network/tests/support/scripted_stream.hpp"

namespace {

namespace proxy = network::proxy;
using network::FrameErrc;
using network::test::framed;
using network::test::run_sync;
using network::test::ScriptedStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cap = data[0] & 0x7F;
  const bool reset_at_end = (data[0] & 0x80) != 0;
  const base::BytesView in(data + 1, size - 1);

  ScriptedStream s(base::Bytes(in.begin(), in.end()));
  if (cap) s.max_piece = cap;
  if (reset_at_end) s.end_error = p2p::StreamErrc::kReset;
  auto r = run_sync(proxy::proxy_read_request(s));

  for (std::size_t i = 1; i < s.requests.size(); ++i) FUZZ_CHECK(s.requests[i] <= proxy::kReadChunk);
  FUZZ_CHECK(!s.write_closed && !s.was_reset);
  // The end of the input, as the reader meets it.
  const FrameErrc ended = reset_at_end ? FrameErrc::kStream : FrameErrc::kUnexpectedEof;
  if (in.size() < network::kFramePrefixSize) {
    FUZZ_CHECK(!r && r.error().kind == ended);
    return 0;
  }
  const std::uint32_t claimed = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
  if (claimed > proxy::kMaxMsgSize) {
    FUZZ_CHECK(!r && r.error().kind == FrameErrc::kInvalidData && r.error().message == proxy::kTooLargeText);
    FUZZ_CHECK(s.consumed == network::kFramePrefixSize);
    return 0;
  }
  if (in.size() - network::kFramePrefixSize < claimed) {
    FUZZ_CHECK(!r && r.error().kind == ended);
    if (reset_at_end) FUZZ_CHECK(r.error().stream == p2p::StreamErrc::kReset);
    return 0;
  }
  FUZZ_CHECK(r.has_value());
  const base::BytesView body = in.subspan(network::kFramePrefixSize, claimed);
  FUZZ_CHECK(base::Bytes(body.begin(), body.end()) == *r);
  FUZZ_CHECK(s.consumed == network::kFramePrefixSize + claimed);

  // Written back, the body is the same frame, and the sending side closes.
  ScriptedStream w;
  FUZZ_CHECK(run_sync(proxy::proxy_write_response(w, *r)).has_value());
  FUZZ_CHECK(w.written == framed(body) && w.write_closed);
  ScriptedStream again(w.written);
  again.max_piece = cap ? cap : again.max_piece;
  auto back = run_sync(proxy::proxy_read_response(again));
  FUZZ_CHECK(back.has_value() && *back == *r);

  const proxy::ProxyCodec codec;
  auto dec = codec.decode_request(base::BytesView(*r));
  FUZZ_CHECK(dec.has_value() && codec.encode_request(*dec) == *r);
  auto dec2 = codec.decode_response(base::Bytes(*r));
  FUZZ_CHECK(dec2.has_value() && codec.encode_response(std::move(*dec2)) == *r);
  return 0;
}
