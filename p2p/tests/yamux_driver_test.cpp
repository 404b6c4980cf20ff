// The Yamux connection over a scripted channel that, like the Noise channel,
// decrypts every record into one buffer it reuses: what a stream received
// must stay readable after the channel moved on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/yamux/driver.hpp"

namespace p2p::yamux {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using test::run;

// Serves one scripted record per read from a single buffer, overwritten by
// the next record; after the script it waits until closed.
class ScriptedChannel : public ByteChannel {
 public:
  ScriptedChannel(asio::any_io_executor ex, std::vector<base::Bytes> records)
      : records_(std::move(records)), end_(ex) {}
  asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) override {
    std::vector<base::BytesView> v;
    auto r = co_await read_views(v);
    for (auto piece : v) out.insert(out.end(), piece.begin(), piece.end());
    co_return r;
  }
  asio::awaitable<base::Status<base::Error>> read_views(std::vector<base::BytesView>& out) override {
    if (next_ < records_.size()) {
      const auto& rec = records_[next_++];
      buf_.assign(std::max(buf_.size(), rec.size()), 0xEE);
      std::copy(rec.begin(), rec.end(), buf_.begin());
      out.push_back(base::BytesView(buf_).first(rec.size()));
      co_return base::Status<base::Error>{};
    }
    ++parked_;
    while (!closed_) co_await end_.wait();
    co_return base::err(base::Error{"closed"});
  }
  asio::awaitable<base::Status<base::Error>> write(base::BytesView) override { co_return base::Status<base::Error>{}; }
  asio::awaitable<base::Status<base::Error>> write_pieces(std::span<const base::BytesView>) override {
    co_return base::Status<base::Error>{};
  }
  std::size_t max_record() const override { return 65535; }
  void close() override {
    closed_ = true;
    end_.notify();
  }
  // The script has been read to its end.
  bool parked() const { return parked_ > 0; }

 private:
  std::vector<base::Bytes> records_;
  std::size_t next_ = 0;
  base::Bytes buf_;
  Signal end_;
  bool closed_ = false;
  int parked_ = 0;
};

base::Bytes frame(Type t, std::uint16_t fl, std::uint32_t id, std::string_view payload = {}, std::uint32_t len = 0) {
  base::Bytes b;
  encode_header(Header{0, t, fl, id, payload.empty() ? len : static_cast<std::uint32_t>(payload.size())}, b);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A peer opens a stream, writes and resets it before the application reads
// (a lazy dialer giving up): the data is still read, then the reset.
TEST(YamuxDriver, DataBeforeAPeerResetSurvivesTheNextRead) {
  const std::string payload = "\x13/multistream/1.0.0\n\x09/ipfs/id\n";
  const base::Bytes syn = frame(Type::kWindowUpdate, flags::kSyn, 1);
  const base::Bytes data = frame(Type::kData, 0, 1, payload);
  const base::Bytes rst = frame(Type::kWindowUpdate, flags::kRst, 1);
  // Whatever comes next overwrites the channel's buffer.
  const base::Bytes later = frame(Type::kPing, flags::kSyn, 0, {}, 7);
  struct Case {
    const char* name;
    std::vector<base::Bytes> records;
  } cases[] = {
      {"reset in the same record", {cat({syn, data, rst}), later}},
      {"reset in the next record", {cat({syn, data}), cat({rst, later})}},
      {"data after FIN then reset", {cat({syn, frame(Type::kData, flags::kFin, 1, payload)}), cat({rst, later})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto ch = std::make_unique<ScriptedChannel>(ex, c.records);
      auto* script = ch.get();
      auto conn = YamuxConnection::start(ex, std::move(ch), Mode::kServer, Settings{}, std::nullopt, {});
      auto s = co_await conn->accept_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      // The application gets to the stream only once the channel read on.
      while (!script->parked()) co_await asio::post(ex, asio::use_awaitable);
      std::string got;
      std::uint8_t buf[256];
      for (;;) {
        auto n = co_await (*s)->read_some(buf);
        if (!n) {
          EXPECT_EQ(n.error(), StreamErrc::kReset);
          break;
        }
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      EXPECT_EQ(got, payload);
      s->reset();
      conn->close();
    }, std::chrono::seconds(10));
  }
}

}  // namespace VELTHORNE_UNITY_ID
}  // namespace p2p::yamux
