// One PCP exchange whose reply and time-out complete in the same turn of the
// io_context: the reply is read and handed back, and nothing of the exchange
// is touched after it returned (run under ASan: a handler writing into the
// finished coroutine frame is a use after free).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/src/pcp/client.hpp"

namespace VELTHORNE_UNITY_ID {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace network::pcp;
using namespace std::chrono_literals;

// A PCP server on [::1] on its own thread that answers each request only when
// told to, so the test decides when the answer lands.
class HeldServer {
 public:
  HeldServer() : sock_(io_, udp::endpoint(asio::ip::make_address("::1"), 0)), port_(sock_.local_endpoint().port()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldServer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // A datagram too short for a request ends the serving thread.
    boost::system::error_code ec;
    udp::socket poke(io_, udp::endpoint(asio::ip::make_address("::1"), 0));
    const std::uint8_t one = 0;
    poke.send_to(asio::buffer(&one, 1), udp::endpoint(asio::ip::make_address("::1"), port()), 0, ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits for the next request, without answering it.
  bool wait_request(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_ > answered_ || stop_; }) && !stop_;
  }
  // Answers the request that came, and waits until the answer is sent.
  void answer() {
    std::unique_lock lk(mu_);
    go_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !go_ || stop_; });
  }

 private:
  void serve() {
    for (;;) {
      std::array<std::uint8_t, 1100> buf{};
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n < 60) return;
      std::unique_lock lk(mu_);
      ++requests_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return go_ || stop_; });
      if (stop_) return;
      base::Bytes r(60, 0);
      r[0] = 2;
      r[1] = 0x81;
      r[7] = 120;  // lifetime 120
      std::copy(buf.begin() + 24, buf.begin() + 60, r.begin() + 24);
      sock_.send_to(asio::buffer(r), from, 0, ec);
      ++answered_;
      go_ = false;
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  udp::socket sock_;
  std::uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  int answered_ = 0;
  bool go_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(PcpExchange, ReplyArrivingAsTheTimeOutExpiresIsTakenAndNothingOutlivesTheExchange) {
  HeldServer server;
  constexpr int kRounds = 60;
  constexpr auto kTimeout = 20ms;
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    asio::io_context ioc;  // driven by this thread only
    std::optional<base::Result<MapResponse, PcpError>> got;
    Nonce nonce;
    nonce.fill(static_cast<std::uint8_t>(i));
    PinholeMapping m{nonce, 7200, 4001, 4001, 6, asio::ip::make_address("::1"), asio::ip::make_address("::1")};
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { got.emplace(co_await request_map(asio::ip::make_address("::1"), m, kTimeout, server.port())); },
        asio::detached);
    // Run the exchange until its request is out and it waits for the answer.
    const auto sent_by = std::chrono::steady_clock::now() + 5s;
    bool requested = false;
    while (!requested && std::chrono::steady_clock::now() < sent_by) {
      ioc.poll();
      requested = server.wait_request(1ms);
    }
    ASSERT_TRUE(requested) << "round " << i;
    // Let the time-out pass with the io_context idle, then answer: the next
    // turn finds the timer expired and the datagram waiting, both at once.
    std::this_thread::sleep_for(kTimeout + 5ms);
    server.answer();
    ioc.run();
    ASSERT_TRUE(got) << "round " << i;
    // A time-out only when the timer fired before the server had the request
    // (a slow machine); otherwise both were ready together and the reply wins.
    if (!*got) {
      EXPECT_EQ(got->error().to_string(), "pcp: timeout") << "round " << i;
      continue;
    }
    ++answered;
    EXPECT_EQ((*got)->lifetime, 120u);
  }
  EXPECT_GT(answered, kRounds / 2);
}

}  // namespace
