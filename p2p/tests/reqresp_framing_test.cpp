// Length-prefixed request-response framing over an in-memory stream: the
// limit is applied to the prefix before any body byte is read, ends inside a
// frame are errors, nothing past the frame is consumed.
#include <gtest/gtest.h>

#include "p2p/reqresp/framing.hpp"
#include "p2p/tests/support/memory_stream.hpp"
#include "p2p/tests/support/swarm_node.hpp"

namespace p2p::reqresp {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MemoryStream;

base::Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

struct Case {
  const char* name;
  base::Bytes sent;       // what the peer writes
  bool close_after;       // the peer then closes its side (else it waits, silent)
  std::size_t max;
  std::optional<CodecError::Kind> error;  // none: a body of `body_size` bytes
  std::size_t body_size;
};

base::Bytes frame_of(std::size_t n) {
  base::Bytes b = be32(static_cast<std::uint32_t>(n));
  b.resize(4 + n, 0xab);
  return b;
}

TEST(ReqRespFraming, ReadDecidesOnThePrefix) {
  const std::size_t max = 100000;
  base::Bytes half = frame_of(1000);
  half.resize(4 + 500);
  const Case cases[] = {
      {"exactly the limit", frame_of(max), false, max, std::nullopt, max},
      // The peer sends no body and waits: the refusal cannot have waited for one.
      {"one above the limit", be32(max + 1), false, max, CodecError::Kind::kTooLarge, 0},
      {"the largest prefix", be32(0xffffffff), false, max, CodecError::Kind::kTooLarge, 0},
      {"empty body", be32(0), false, max, std::nullopt, 0},
      {"more than one read chunk", frame_of(kReadChunk + 1), false, max, std::nullopt, kReadChunk + 1},
      {"ends inside the prefix", base::Bytes{0, 0, 1}, true, max, CodecError::Kind::kTruncated, 0},
      {"ends inside the body", half, true, max, CodecError::Kind::kTruncated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [peer, ours] = MemoryStream::pair(ex);
      EXPECT_TRUE(co_await peer->write(c.sent));
      if (c.close_after) peer->close_write();
      auto r = co_await read_frame(*ours, c.max, "message exceeds MAX_MSG_SIZE");
      EXPECT_EQ(r.has_value(), !c.error);
      if (!r) {
        EXPECT_EQ(r.error().kind, *c.error);
        if (*c.error == CodecError::Kind::kTooLarge) {
          EXPECT_EQ(r.error().message, "message exceeds MAX_MSG_SIZE");
        }
      } else {
        EXPECT_EQ(r->size(), c.body_size);
      }
    }, 5s);
  }
}

TEST(ReqRespFraming, NothingPastTheFrameIsReadAndWritesAreFramed) {
  test::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MemoryStream::pair(ex);
    EXPECT_TRUE(co_await write_frame(*a, base::to_bytes("hello")));
    EXPECT_TRUE(co_await write_frame(*a, base::BytesView{}));
    EXPECT_TRUE(co_await a->write(base::to_bytes("rest")));
    a->close_write();
    auto one = co_await read_frame(*b, 16, "too large");
    EXPECT_TRUE(one && *one == base::to_bytes("hello"));
    auto two = co_await read_frame(*b, 16, "too large");
    EXPECT_TRUE(two && two->empty());
    auto rest = co_await read_to_end(*b, 16);
    EXPECT_TRUE(rest && *rest == base::to_bytes("rest"));
    // An empty body on the wire is four zero bytes.
    EXPECT_EQ(a->written, 4 + 5 + 4 + 4u);
  });
}

}  // namespace
}  // namespace p2p::reqresp
