#pragma once
// Traffic for checking what a muxed connection delivers: several streams at
// once, each with its own byte pattern, read at different paces (a reader
// with a large buffer, one that reads a little and yields, one that starts
// late), so received data that stays in a shared or reused buffer too long
// shows up as wrong bytes. io_context thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::test {

inline std::uint8_t pattern_byte(std::uint8_t seed, std::size_t stream, std::size_t k) {
  return static_cast<std::uint8_t>(k * (2 * stream + 3) + seed + stream * 41);
}

struct TrafficStream {
  std::size_t bytes;
  std::size_t read_buffer;
  bool yield_between_reads;
  std::chrono::milliseconds start_after;
};

// The streams run() sends: ~2.6 blocks of the receiving channel, 1.1 windows,
// and a few bytes.
inline const std::vector<TrafficStream>& default_traffic() {
  using namespace std::chrono_literals;
  static const std::vector<TrafficStream> t = {
      {700'000, 256 * 1024, false, 0ms},
      {300'000, 1000, true, 0ms},
      {5, 64, false, 30ms},
      {290'000, 70'000, false, 40ms},
  };
  return t;
}

// Sends every stream of `traffic` from `from` to `to` at once and checks
// each one arrives whole and in order. `seed` tells connections apart.
inline boost::asio::awaitable<void> exchange_traffic(boost::asio::any_io_executor ex, MuxedConnection& from,
                                                     MuxedConnection& to, std::uint8_t seed,
                                                     const std::vector<TrafficStream>& traffic = default_traffic()) {
  namespace asio = boost::asio;
  struct State {
    std::size_t left;
    std::vector<std::size_t> received, wrong;
    explicit State(std::size_t n) : left(2 * n), received(n), wrong(n) {}
  };
  auto st = std::make_shared<State>(traffic.size());
  Signal done(ex);
  auto finish = [&st, &done] {
    if (--st->left == 0) done.notify();
  };
  auto writer = [&](std::size_t i, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    base::Bytes data(traffic[i].bytes + 1);
    data[0] = static_cast<std::uint8_t>(i);
    for (std::size_t k = 0; k < traffic[i].bytes; ++k) data[k + 1] = pattern_byte(seed, i, k);
    for (std::size_t off = 0; off < data.size(); off += 100'000) {
      auto piece = base::BytesView(data).subspan(off, std::min<std::size_t>(100'000, data.size() - off));
      EXPECT_TRUE(co_await s->write(piece));
    }
    s->close_write();
    finish();
  };
  auto reader = [&](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    std::uint8_t tag = 0;
    EXPECT_TRUE(co_await read_exact(*s, std::span(&tag, 1)));
    const std::size_t i = tag;
    if (i >= traffic.size()) {
      ADD_FAILURE() << "stream tag " << i;
      finish();
      co_return;
    }
    const auto& t = traffic[i];
    asio::steady_timer wait(ex, t.start_after);
    co_await wait.async_wait(asio::use_awaitable);
    std::vector<std::uint8_t> buf(t.read_buffer);
    std::size_t k = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      for (std::size_t j = 0; j < *n; ++j, ++k)
        if (buf[j] != pattern_byte(seed, i, k)) ++st->wrong[i];
      if (t.yield_between_reads) co_await asio::post(ex, asio::use_awaitable);
    }
    st->received[i] = k;
    finish();
  };
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < traffic.size(); ++i) {
      auto in = co_await to.accept_stream();
      EXPECT_TRUE(in);
      if (!in) co_return;
      asio::co_spawn(ex, reader(*in), asio::detached);
    }
  }, asio::detached);
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    auto out = co_await from.open_stream();
    EXPECT_TRUE(out);
    if (!out) co_return;
    asio::co_spawn(ex, writer(i, *out), asio::detached);
  }
  while (st->left > 0) co_await done.wait();
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    EXPECT_EQ(st->received[i], traffic[i].bytes) << "stream " << i;
    EXPECT_EQ(st->wrong[i], 0u) << "stream " << i;
  }
}

// exchange_traffic() both ways on every pair of `pairs` at once (dialler
// side first), each direction with a seed of its own.
inline boost::asio::awaitable<void> exchange_traffic_both_ways(
    boost::asio::any_io_executor ex, const std::vector<std::pair<MuxedConnection*, MuxedConnection*>>& pairs) {
  namespace asio = boost::asio;
  Signal done(ex);
  std::size_t left = 2 * pairs.size();
  for (std::size_t c = 0; c < pairs.size(); ++c) {
    for (bool forth : {true, false}) {
      auto& from = forth ? *pairs[c].first : *pairs[c].second;
      auto& to = forth ? *pairs[c].second : *pairs[c].first;
      auto seed = static_cast<std::uint8_t>(c * 2 + forth);
      asio::co_spawn(ex, [&, seed]() -> asio::awaitable<void> {
        co_await exchange_traffic(ex, from, to, seed);
        if (--left == 0) done.notify();
      }, asio::detached);
    }
  }
  while (left > 0) co_await done.wait();
}

}  // namespace p2p::test
