// The AutoNAT v2 client behaviour over real streams on 127.0.0.1, against a
// scripted server: honest servers, a dial-back with a foreign nonce, dial-data
// requests, and servers that send malformed or unexpected messages. The
// client must reach a verdict only from an honest exchange and fail every
// other probe cleanly.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/autonat/behaviour.hpp"
#include "p2p/relay/framing.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using autonat::DialStatus;
using autonat::ProbeErrc;
using autonat::ResponseStatus;

struct ServerSide;
using Script = std::function<asio::awaitable<void>(ServerSide&, std::shared_ptr<Stream>, PeerId client)>;

// Accepts dial-request streams and runs the case's script on each.
class ScriptedServer : public swarm::Behaviour {
 public:
  explicit ScriptedServer(ServerSide& side) : side_(side) {}
  std::string_view name() const override { return "server"; }
  std::vector<std::string> inbound_protocols() const override {
    return {std::string(autonat::kDialRequestProtocolId)};
  }
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) override;
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  ServerSide& side_;
};

struct Node : test::SwarmNode {
  Node(asio::any_io_executor ex, std::unique_ptr<swarm::Behaviour> b) : SwarmNode(ex) {
    start_tcp(test::behaviours(std::move(b)));
  }
};

struct ServerSide {
  Script script;
  Node* node = nullptr;
  int requests = 0;
  std::optional<autonat::DialRequest> last_request;
  std::uint64_t data_received = 0;
  std::optional<base::Bytes> dial_back_answer;  // what the client answered (empty: reset / nothing)
};

void ScriptedServer::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) {
  ++side_.requests;
  asio::co_spawn(cx_->executor(), side_.script(side_, std::move(s), c.peer), asio::detached);
}

// One length-prefixed frame off `s` (nullopt on EOF, reset or a bad frame).
asio::awaitable<std::optional<base::Bytes>> read_frame(Stream& s, base::Bytes& buf) {
  for (;;) {
    auto f = relay::unframe(buf, 1 << 20);
    if (f.status == relay::FrameStatus::kComplete) {
      base::Bytes out(f.message.begin(), f.message.end());
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.consumed));
      co_return out;
    }
    if (f.status != relay::FrameStatus::kIncomplete) co_return std::nullopt;
    std::uint8_t chunk[4096];
    auto n = co_await s.read_some(chunk);
    if (!n || *n == 0) co_return std::nullopt;
    buf.insert(buf.end(), chunk, chunk + *n);
  }
}

asio::awaitable<void> send(Stream& s, const autonat::Message& m) {
  auto w = co_await s.write(relay::frame(autonat::encode(m)));
  (void)w;  // a failed write shows as the client's verdict
}

// Reads the request; false when there was none.
asio::awaitable<bool> read_request(ServerSide& side, Stream& s, base::Bytes& buf) {
  auto body = co_await read_frame(s, buf);
  if (!body) co_return false;
  auto m = autonat::decode_message(*body);
  if (!m || !std::holds_alternative<autonat::DialRequest>(*m)) co_return false;
  side.last_request = std::get<autonat::DialRequest>(*m);
  co_return true;
}

// Opens a dial-back stream to the client and sends `payload` as one frame;
// records the client's answer.
asio::awaitable<void> dial_back(ServerSide& side, PeerId client, base::Bytes payload) {
  std::vector<std::string> protocols{std::string(autonat::kDialBackProtocolId)};
  auto s = co_await side.node->swarm->open_stream(client, protocols);
  if (!s) co_return;
  auto w = co_await (*s)->write(relay::frame(payload));
  (void)w;
  base::Bytes buf;
  auto answer = co_await read_frame(**s, buf);
  side.dial_back_answer = answer ? *answer : base::Bytes{};
}

// An honest server: optional dial data, a dial-back with `nonce_delta` added
// to the nonce, then the given response.
Script honest(DialStatus status, std::uint64_t nonce_delta = 0, std::uint64_t want_data = 0) {
  return [=](ServerSide& side, std::shared_ptr<Stream> s, PeerId client) -> asio::awaitable<void> {
    base::Bytes buf;
    if (!co_await read_request(side, *s, buf)) co_return;
    if (want_data) {
      co_await send(*s, autonat::DialDataRequest{0, want_data});
      while (side.data_received < want_data) {
        auto body = co_await read_frame(*s, buf);
        if (!body) co_return;  // the client refused the cost
        auto m = autonat::decode_message(*body);
        if (!m || !std::holds_alternative<autonat::DialDataResponse>(*m)) co_return;
        auto n = std::get<autonat::DialDataResponse>(*m).data.size();
        EXPECT_LE(n, autonat::kMaxDialDataChunk);
        side.data_received += n;
      }
    }
    if (status == DialStatus::kOk)
      co_await dial_back(side, client, autonat::encode(autonat::DialBack{side.last_request->nonce + nonce_delta}));
    co_await send(*s, autonat::DialResponse{ResponseStatus::kOk, 0, status});
    s->close_write();
    co_await read_frame(*s, buf);  // until the client closes
  };
}

// Reads the request, then sends raw bytes and closes.
Script raw_reply(base::Bytes bytes) {
  return [=](ServerSide& side, std::shared_ptr<Stream> s, PeerId) -> asio::awaitable<void> {
    base::Bytes buf;
    if (!co_await read_request(side, *s, buf)) co_return;
    auto w = co_await s->write(bytes);
    (void)w;
    s->close_write();
    co_await read_frame(*s, buf);
  };
}

Script reply(autonat::Message m) { return raw_reply(relay::frame(autonat::encode(m))); }

struct Outcome {
  enum Kind { kConfirmed, kRejected, kFailed } kind;
  ProbeErrc error = ProbeErrc::kUnknownProbe;
};

// Client and server on 127.0.0.1; the client probes its listen address once.
struct Rig {
  ServerSide side;
  autonat::Behaviour* client_b = nullptr;
  std::unique_ptr<Node> server, client;

  // The nodes go before their io_context does.
  void stop() {
    client.reset();
    server.reset();
  }

  asio::awaitable<Outcome> probe_once(asio::io_context& ioc, Script script) {
    side.script = std::move(script);
    server = std::make_unique<Node>(ioc.get_executor(), std::make_unique<ScriptedServer>(side));
    side.node = server.get();
    autonat::Settings s;
    s.allow_private_candidates = true;
    s.client.probe_interval = 1h;  // one probe per test
    auto b = std::make_unique<autonat::Behaviour>(s);
    client_b = b.get();
    client = std::make_unique<Node>(ioc.get_executor(), std::move(b));
    Multiaddr server_addr = co_await server->listen();
    co_await client->listen();
    client_b->add_server(server->id);
    EXPECT_TRUE(client->swarm->dial({server->id, {server_addr}}));
    auto e = co_await client->wait_for(
        [](const swarm::SwarmEvent& e) { return test::child_event<autonat::Event>(e, "autonat") != nullptr; });
    const auto& ev = *test::child_event<autonat::Event>(e, "autonat");
    if (std::holds_alternative<autonat::client_event::AddressConfirmed>(ev)) co_return Outcome{Outcome::kConfirmed};
    if (std::holds_alternative<autonat::client_event::AddressRejected>(ev)) co_return Outcome{Outcome::kRejected};
    co_return Outcome{Outcome::kFailed, std::get<autonat::client_event::ProbeFailed>(ev).error};
  }
};

using test::run;

base::Bytes bytes(std::initializer_list<std::uint8_t> b) { return base::Bytes(b); }

TEST(AutonatSwarm, VerdictsAndFailuresFromScriptedServers) {
  struct Case {
    const char* name;
    Script script;
    Outcome::Kind want;
    ProbeErrc error = ProbeErrc::kUnknownProbe;
  };
  std::vector<Case> cases = {
      {"dial-back with our nonce, OK", honest(DialStatus::kOk), Outcome::kConfirmed},
      {"dial error", honest(DialStatus::kDialError), Outcome::kRejected},
      {"dial data paid, then OK", honest(DialStatus::kOk, 0, 5000), Outcome::kConfirmed},
      {"OK but the dial-back carried another nonce", honest(DialStatus::kOk, 1), Outcome::kFailed,
       ProbeErrc::kDialBackMissing},
      {"OK without any dial-back", reply(autonat::DialResponse{ResponseStatus::kOk, 0, DialStatus::kOk}),
       Outcome::kFailed, ProbeErrc::kDialBackMissing},
      {"dial-back error", reply(autonat::DialResponse{ResponseStatus::kOk, 0, DialStatus::kDialBackError}),
       Outcome::kFailed, ProbeErrc::kDialBackError},
      {"refused", reply(autonat::DialResponse{ResponseStatus::kDialRefused, 0, DialStatus::kUnused}),
       Outcome::kFailed, ProbeErrc::kRefused},
      {"unknown response status", reply(autonat::DialResponse{static_cast<ResponseStatus>(7), 0, DialStatus::kOk}),
       Outcome::kFailed, ProbeErrc::kRefused},
      {"address index not sent", reply(autonat::DialResponse{ResponseStatus::kOk, 3, DialStatus::kDialError}),
       Outcome::kFailed, ProbeErrc::kBadAddressIndex},
      {"dial data above the limit", reply(autonat::DialDataRequest{0, 100'001}), Outcome::kFailed,
       ProbeErrc::kDialDataTooLarge},
      {"a DialRequest sent back", reply(autonat::DialRequest{{bytes({1, 2})}, 5}), Outcome::kFailed,
       ProbeErrc::kMalformed},
      {"broken protobuf", raw_reply(bytes({3, 0x12, 0x05, 0x08})), Outcome::kFailed, ProbeErrc::kMalformed},
      {"empty message", raw_reply(bytes({0})), Outcome::kFailed, ProbeErrc::kMalformed},
      {"frame longer than allowed", raw_reply(bytes({0x80, 0x80, 0x01})), Outcome::kFailed, ProbeErrc::kMalformed},
      {"frame cut short by close", raw_reply(bytes({10, 0x12, 0x02})), Outcome::kFailed, ProbeErrc::kMalformed},
      {"closed without an answer", raw_reply({}), Outcome::kFailed, ProbeErrc::kStreamFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Outcome got{};
    run([&](asio::io_context& ioc) -> asio::awaitable<void> {
      got = co_await rig.probe_once(ioc, c.script);
      rig.stop();
    });
    EXPECT_EQ(got.kind, c.want);
    if (c.want == Outcome::kFailed) {
      EXPECT_EQ(got.error, c.error) << autonat::to_string(got.error);
    }
    // One address per request, nonzero nonce; dial data in full when paid.
    ASSERT_TRUE(rig.side.last_request);
    EXPECT_EQ(rig.side.last_request->addrs.size(), 1u);
    EXPECT_NE(rig.side.last_request->nonce, 0u);
    if (std::string_view(c.name) == "dial data paid, then OK") {
      EXPECT_EQ(rig.side.data_received, 5000u);
    }
  }
}

// The dial-back answer: OK for our nonce; nothing (stream reset) for a
// foreign nonce or a malformed dial-back.
TEST(AutonatSwarm, DialBackAnsweredOnlyForOurNonce) {
  struct Case {
    const char* name;
    std::function<base::Bytes(std::uint64_t nonce)> payload;
    bool answered;
  };
  std::vector<Case> cases = {
      {"our nonce", [](std::uint64_t n) { return autonat::encode(autonat::DialBack{n}); }, true},
      {"foreign nonce", [](std::uint64_t n) { return autonat::encode(autonat::DialBack{n ^ 0xff}); }, false},
      {"no nonce", [](std::uint64_t) { return base::Bytes{}; }, false},
      {"truncated fixed64", [](std::uint64_t) { return bytes({0x09, 1, 2, 3}); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto payload = c.payload;
    Script script = [payload](ServerSide& side, std::shared_ptr<Stream> s, PeerId client) -> asio::awaitable<void> {
      base::Bytes buf;
      if (!co_await read_request(side, *s, buf)) co_return;
      co_await dial_back(side, client, payload(side.last_request->nonce));
      co_await send(*s, autonat::DialResponse{ResponseStatus::kOk, 0, DialStatus::kOk});
      s->close_write();
      co_await read_frame(*s, buf);
    };
    Outcome got{};
    run([&](asio::io_context& ioc) -> asio::awaitable<void> {
      got = co_await rig.probe_once(ioc, script);
      rig.stop();
    });
    ASSERT_TRUE(rig.side.dial_back_answer);
    if (c.answered) {
      EXPECT_EQ(*rig.side.dial_back_answer, autonat::encode(autonat::DialBackResponse{0}));
      EXPECT_EQ(got.kind, Outcome::kConfirmed);
    } else {
      EXPECT_TRUE(rig.side.dial_back_answer->empty());
      EXPECT_EQ(got.kind, Outcome::kFailed);
      EXPECT_EQ(got.error, ProbeErrc::kDialBackMissing);
    }
  }
}

TEST(AutonatSwarm, PublicAddressFilter) {
  struct Case {
    const char* addr;
    bool is_public;
  };
  const Case cases[] = {
      {"/ip4/11.0.0.20/tcp/4001", true},        {"/ip4/8.8.8.8/udp/4001/quic-v1", true},
      {"/ip4/10.0.1.2/tcp/4001", false},        {"/ip4/172.16.5.1/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", true},          {"/ip4/192.168.1.1/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},         {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},        {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip4/224.0.0.1/tcp/1", false},          {"/ip6/::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},            {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/2a00:1450::1/tcp/1", true},        {"/ip6/::ffff:10.0.0.1/tcp/1", false},
      {"/dns4/example.com/tcp/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autonat::is_public_address(*Multiaddr::parse(c.addr)), c.is_public) << c.addr;
  autonat::Behaviour b;
  EXPECT_FALSE(b.add_candidate(*Multiaddr::parse("/ip4/10.0.1.2/tcp/4001")));
  EXPECT_TRUE(b.add_candidate(*Multiaddr::parse("/ip4/11.0.0.20/tcp/4001")));
  EXPECT_FALSE(b.add_candidate(*Multiaddr::parse("/ip4/11.0.0.20/tcp/4001")));  // known
  EXPECT_EQ(b.candidate_count(), 1u);
}

}  // namespace
}  // namespace p2p
