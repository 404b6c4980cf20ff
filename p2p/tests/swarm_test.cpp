// Swarm, TCP transport and drivers over 127.0.0.1: two nodes talking, and
// hostile peers that must lose their connection while the node keeps serving.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "p2p/identify/behaviour.hpp"
#include "p2p/multistream/codec.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/bytes.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/yamux/codec.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The tests run nodes inside a coroutine on one io_context and follow them through the events kept
// in seen: act on a swarm, wait for a matching event, check its fields. Node bundles identify,
// ping and an echo protocol, and takes one more behaviour when a test wants to record or request
// something. RawClient performs the upgrade by hand over a plain socket, so that bad bytes can be
// sent at a chosen step. Coroutines cannot use gtest's ASSERT macros, which expand to a plain
// return, so values that may be missing are guarded with an if or a co_return.
constexpr std::string_view kEcho = "/test/echo/1.0.0";
constexpr std::string_view kResetter = "/test/reset/1.0.0";  // accepted, then reset
constexpr std::string_view kAgent = "swarm-test/1.0";

class EchoBehaviour : public swarm::Behaviour {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho), std::string(kResetter)}; }
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string& p, std::shared_ptr<Stream> s) override {
    // The protocol has been agreed by the time this runs, so the opener sees a successful open
    // first and meets the reset when it reads.
    if (p == kResetter) return s->reset();
    // This callback is not a coroutine and must not block the swarm, so the echo runs on its own.
    // serve is static and owns the stream through its shared_ptr, so it does not depend on this
    // object.
    asio::co_spawn(cx_->executor(), serve(std::move(s)), asio::detached);
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
    // Nothing is echoed until the opener has closed its write side, so a test must call
    // close_write before it reads the answer. The limit is 1 << 24, or 16777216 bytes; when
    // reading fails nothing is written back.
    auto all = co_await read_to_end(*s, 1 << 24);
    if (all) {
      auto w = co_await s->write(*all);
      (void)w;  // a failed echo shows up as a mismatch at the reader
    }
    // The write side is closed on failure too, so that a waiting reader gets an end instead of
    // hanging.
    s->close_write();
  }
};

struct Node : test::SwarmNode {
  // The base is built first because identify needs the node's key. The order of the behaviours is
  // part of what the tests check: identify is 0, ping 1, echo 2, and `extra`, which may be null,
  // comes last.
  Node(asio::any_io_executor ex, tcp::Settings ts = {}, swarm::Settings ss = {},
       std::unique_ptr<swarm::Behaviour> extra = nullptr)
      : SwarmNode(ex) {
    identify::Settings is;
    is.agent_version = std::string(kAgent);
    start_tcp(test::behaviours(std::make_unique<identify::Behaviour>(key.public_key(), is),
                               std::make_unique<ping::Behaviour>(), std::make_unique<EchoBehaviour>(),
                               std::move(extra)),
              ts, ss);
  }
};

using test::child_event;
using test::is;
using test::run;

TEST(Swarm, TwoNodesConnectIdentifyPingAndEcho) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    Node a(ioc.get_executor()), b(ioc.get_executor());
    Multiaddr addr = co_await a.listen();
    Multiaddr full = addr;
    full.push_p2p(a.id);
    // No peer is named in the options; the id at the end of the address says whom to expect.
    EXPECT_TRUE(b.swarm->dial({std::nullopt, {full}}));
    auto est = co_await b.wait_for(is<swarm::event::ConnectionEstablished>);
    EXPECT_EQ(std::get<swarm::event::ConnectionEstablished>(est).conn.peer, a.id);
    auto idev = co_await b.wait_for([](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && std::holds_alternative<identify::event::Received>(*ie);
    });
    const auto& info = std::get<identify::event::Received>(*child_event<identify::Event>(idev, "identify")).info;
    EXPECT_EQ(info.listen_addrs, std::vector<Multiaddr>{addr});
    EXPECT_EQ(info.agent_version, kAgent);
    EXPECT_NE(std::find(info.protocols.begin(), info.protocols.end(), std::string(kEcho)), info.protocols.end());
    EXPECT_TRUE(info.observed_addr);
    co_await b.wait_for([](const swarm::SwarmEvent& e) {
      auto* pe = child_event<ping::Event>(e, "ping");
      return pe && std::holds_alternative<ping::event::Success>(*pe);
    });
    // The composed event carries its source's index: identify 0, ping 1.
    for (const auto& e : b.seen)
      if (auto* ce = swarm::behaviour_event<swarm::ComposedBehaviour>(e)) {
        // Echo has no events of its own, as its poll returns nothing, so a composed event here
        // that is not identify's has to be ping's.
        EXPECT_EQ(ce->source, ce->name == "identify" ? 0u : 1u);
      }

    std::vector<std::string> protocols{std::string(kEcho)};
    auto s = co_await b.swarm->open_stream(a.id, protocols);
    EXPECT_TRUE(s);
    // ASSERT would not compile in a coroutine, so a failed open leaves by co_return before *s is
    // used.
    if (!s) co_return;
    // 300000 bytes is more than yamux's initial window of 262144, so the last 37856 can arrive
    // only after the receiver has granted more window. The same holds for the way back.
    const base::Bytes data = test::pattern(300000, 0);
    EXPECT_TRUE(co_await (*s)->write(data));
    (*s)->close_write();
    // The limit is the exact length sent, so the comparison covers both a short and an altered
    // echo.
    auto back = co_await read_to_end(**s, data.size());
    EXPECT_TRUE(back && *back == data);

    // A protocol the peer did not list is not proposed lazily: the "na" fails
    // the open, before any data could follow the proposal (the peer would
    // read that data as multistream messages).
    std::vector<std::string> missing{"/nope/1.0.0"};
    auto refused = co_await b.swarm->open_stream(a.id, missing);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, swarm::Errc::kProtocolRefused);
    } else {
      // Reached only if the open wrongly succeeded. The bytes have the form of a multistream
      // message of length 5, the kind of data the peer would misread as negotiation.
      EXPECT_TRUE(co_await (*refused)->write(base::to_bytes("\x05hello")));
    }
    // Accepted, then reset: a reset, not a refusal.
    std::vector<std::string> resetter{std::string(kResetter)};
    auto reset = co_await b.swarm->open_stream(a.id, resetter);
    EXPECT_TRUE(reset);
    if (reset) {
      std::uint8_t byte;
      // The open succeeded, so the reset has to show up here. One byte of room is enough, since no
      // data is expected.
      auto r = co_await (*reset)->read_some(std::span<std::uint8_t>(&byte, 1));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error(), StreamErrc::kReset);
      }
    }
    // Two proposals: not lazy, "na" to the first, the second is chosen.
    std::vector<std::string> choice{"/nope/1.0.0", std::string(kEcho)};
    // With two candidates the opener has to wait for the answer to the first before it offers the
    // second. The echo below proves that both ends settled on the same protocol and that no
    // negotiation bytes leaked into the data.
    auto second = co_await b.swarm->open_stream(a.id, choice);
    EXPECT_TRUE(second);
    if (second) {
      base::Bytes hello = base::to_bytes("hello");
      EXPECT_TRUE(co_await (*second)->write(hello));
      (*second)->close_write();
      auto echoed = co_await read_to_end(**second, 100);
      EXPECT_TRUE(echoed && *echoed == hello);
    }
  });
}

// Keeps every identify result the swarm hands the behaviours.
class IdentifiedRecorder : public swarm::Behaviour {
 public:
  using Event = int;
  explicit IdentifiedRecorder(std::vector<swarm::from_swarm::PeerIdentified>* out) : out_(out) {}
  std::string_view name() const override { return "recorder"; }
  void on_swarm_event(const swarm::FromSwarm& e) override {
    // The event is copied because the reference is good for this call, while the test reads the
    // record later. The vector belongs to the test and must outlive the node.
    if (auto* id = std::get_if<swarm::from_swarm::PeerIdentified>(&e)) out_->push_back(*id);
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  std::vector<swarm::from_swarm::PeerIdentified>* out_;
};

TEST(Swarm, IdentifyResultsReachEveryBehaviour) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    std::vector<swarm::from_swarm::PeerIdentified> got;
    Node a(ioc.get_executor());
    // The recorder joins b as the extra behaviour. It never speaks identify itself, so what it
    // records must have come from the identify behaviour by way of the swarm.
    Node b(ioc.get_executor(), {}, {}, std::make_unique<IdentifiedRecorder>(&got));
    Multiaddr addr = co_await a.listen();
    EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
    auto est = co_await b.wait_for(is<swarm::event::ConnectionEstablished>);
    co_await b.wait_for([](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && std::holds_alternative<identify::event::Received>(*ie);
    });
    // No further wait is needed: by the time the application sees Received, the behaviours must
    // already have been told, and exactly once.
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) co_return;
    EXPECT_EQ(got[0].peer, a.id);
    // The connection id ties the result to this very connection, which matters once a peer has
    // more than one.
    EXPECT_EQ(got[0].conn, std::get<swarm::event::ConnectionEstablished>(est).conn.id);
    EXPECT_EQ(got[0].listen_addrs, std::vector<Multiaddr>{addr});
    EXPECT_NE(std::find(got[0].protocols.begin(), got[0].protocols.end(), std::string(kEcho)), got[0].protocols.end());
    EXPECT_TRUE(got[0].observed_addr);
    EXPECT_EQ(got[0].protocol_version, "ipfs/0.1.0");
    EXPECT_EQ(got[0].agent_version, kAgent);
  });
}

TEST(Swarm, IdentifyPushFollowsNewListenAddress) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    Node a(ioc.get_executor()), b(ioc.get_executor());
    Multiaddr addr = co_await a.listen();
    EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
    co_await b.wait_for(is<swarm::event::ConnectionEstablished>);
    // Both ends are awaited because they finish the upgrade at different moments. The listener is
    // added on a, so a must know the connection by then to have somebody to push to.
    co_await a.wait_for(is<swarm::event::ConnectionEstablished>);
    // Port 0 lets the system choose a free port, so the new address is sure to differ from the
    // first.
    auto second = a.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(second);
    auto pushed = co_await b.wait_for([](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && std::holds_alternative<identify::event::Pushed>(*ie);
    });
    auto& info = std::get<identify::event::Pushed>(*child_event<identify::Event>(pushed, "identify")).info;
    EXPECT_EQ(info.listen_addrs.size(), 2u);
    EXPECT_FALSE(info.observed_addr);  // a push answers no request
    // The identify cache now offers both addresses for dials.
    EXPECT_EQ(b.swarm->behaviour().addresses_of_peer(a.id).size(), 2u);
    // Closing the second listener pushes again, with one address left.
    std::size_t pushes_before = std::count_if(b.seen.begin(), b.seen.end(), [](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && std::holds_alternative<identify::event::Pushed>(*ie);
    });
    EXPECT_TRUE(a.swarm->remove_listener(*second));
    std::size_t n = 0;
    // The predicate counts matching events from the start of b.seen. With one push before, n
    // reaches 1 on the old push, which is passed over, and 2 on the new one, which is accepted.
    auto again = co_await b.wait_for([&](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && std::holds_alternative<identify::event::Pushed>(*ie) && ++n > pushes_before;
    });
    EXPECT_EQ(std::get<identify::event::Pushed>(*child_event<identify::Event>(again, "identify")).info.listen_addrs,
              std::vector<Multiaddr>{addr});
  });
}

// Answers identify requests with the info of a key other than the one its
// connection proved, listing an address nobody should learn from it.
class LyingIdentify : public swarm::Behaviour {
 public:
  static inline const std::string kClaimedAddr = "/ip4/10.9.8.7/tcp/4001";
  std::string_view name() const override { return "liar"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(identify::kProtocolId)}; }
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) override {
    identify::Info info;
    // A fresh key pair is made for each request, so the claimed key cannot match the one this node
    // proved in the Noise handshake.
    info.public_key = Ed25519KeyPair::generate().public_key();
    info.agent_version = "liar/1";
    info.listen_addrs.push_back(*Multiaddr::parse(kClaimedAddr));
    // The reply is encoded before the coroutine is spawned, so nothing refers to `info` after this
    // function returns.
    asio::co_spawn(cx_->executor(), answer(std::move(s), identify::encode_prefixed(info)), asio::detached);
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  // Both parameters are taken by value and so live in the coroutine's frame. References would
  // dangle, since the caller returns while the write is still pending.
  static asio::awaitable<void> answer(std::shared_ptr<Stream> s, base::Bytes reply) {
    auto w = co_await s->write(reply);
    (void)w;  // a failed write shows up as a receive error at the asker
    s->close_write();
  }
};

TEST(Swarm, IdentifyWithAnotherKeyIsRefused) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    test::SwarmNode liar(ioc.get_executor());
    // A bare SwarmNode is used instead of Node, whose own identify behaviour would claim the same
    // protocol.
    liar.start_tcp(test::behaviours(std::make_unique<LyingIdentify>()));
    Node a(ioc.get_executor());
    Multiaddr addr = co_await liar.listen();
    EXPECT_TRUE(a.swarm->dial({liar.id, {addr}}));
    // Sent just says that a answered a request, so it is skipped. The first other identify event
    // is the verdict on the lying reply.
    auto e = co_await a.wait_for([](const swarm::SwarmEvent& e) {
      auto* ie = child_event<identify::Event>(e, "identify");
      return ie && !std::holds_alternative<identify::event::Sent>(*ie);
    });
    const auto& result = *child_event<identify::Event>(e, "identify");
    const auto* refused = std::get_if<identify::event::Error>(&result);
    EXPECT_TRUE(refused) << "the lying reply was accepted";
    if (refused) {
      // The error names the peer that the connection proved, not the identity claimed in the
      // reply.
      EXPECT_EQ(refused->peer, liar.id);
      EXPECT_EQ(refused->error, identify::to_string(identify::Errc::kKeyMismatch));
    }
    // Nothing of the refused reply is kept for later dials.
    auto kept = a.swarm->behaviour().addresses_of_peer(liar.id);
    // kept.front() is evaluated only when the expectation fails, which means the list has at least
    // one element.
    EXPECT_TRUE(kept.empty()) << "kept " << kept.front().to_string();
  });
}

TEST(Swarm, DialErrorsPerAddressAndWrongPeerId) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    Node a(ioc.get_executor()), b(ioc.get_executor()), c(ioc.get_executor());
    Multiaddr addr = co_await a.listen();
    // A port nobody listens on: bind, note, close.
    Tcp::acceptor probe(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the acceptor is still open. Closing it afterwards leaves a port that
    // was free a moment ago, so a connect to it is refused.
    auto dead = make_tcp_multiaddr("127.0.0.1", probe.local_endpoint().port());
    probe.close();
    // The dial is accepted although neither address can work. Failures of single addresses are
    // gathered and reported later in one event.
    EXPECT_TRUE(b.swarm->dial({std::nullopt, {dead, *Multiaddr::parse("/dns4/example.invalid/tcp/1")}}));
    auto e = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
    auto& err = std::get<swarm::event::OutgoingConnectionError>(e);
    EXPECT_EQ(err.errors().size(), 2u);
    EXPECT_NE(err.message().find("no transport supports this address"), std::string::npos) << err.message();
    // Each address's error has its kind: a refused connect may work later, a
    // name no transport resolves never will.
    for (const auto& [a, te] : err.errors()) {
      SCOPED_TRACE(a.to_string());
      // Inside this loop `a` is the address of the failed attempt and hides the node of that name.
      // The dead port gives kIo, which is not fatal; the DNS name gives kUnsupportedAddress, which
      // is.
      EXPECT_EQ(te.kind, a == dead ? TransportErrc::kIo : TransportErrc::kUnsupportedAddress);
      EXPECT_EQ(te.is_fatal(), a != dead);
    }

    // a's address, c's id: a proves a, the dial is refused.
    b.seen.clear();
    EXPECT_TRUE(b.swarm->dial({c.id, {addr}}));
    auto e2 = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
    auto& err2 = std::get<swarm::event::OutgoingConnectionError>(e2);
    EXPECT_NE(err2.message().find("peer id mismatch"), std::string::npos);
    // One address was tried, so one error is expected: the connection itself worked and failed on
    // identity alone.
    EXPECT_EQ(err2.errors().size(), 1u);
    if (!err2.errors().empty()) {
      EXPECT_EQ(err2.errors()[0].second.kind, TransportErrc::kPeerIdMismatch);
    }
    EXPECT_TRUE(b.swarm->connected_peers().empty());

    // Listening on an address no transport takes fails at once.
    auto l = b.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_FALSE(l);
    if (!l) {
      EXPECT_EQ(l.error().kind, TransportErrc::kUnsupportedAddress);
    }
  });
}

std::size_t count_connections(const test::SwarmNode& n) {
  // This counts events seen, not connections still open: one that has closed since counts as well,
  // and clearing seen sets the count back to zero.
  return static_cast<std::size_t>(std::count_if(n.seen.begin(), n.seen.end(), is<swarm::event::ConnectionEstablished>));
}

TEST(Swarm, IdleConnectionIsClosed) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    swarm::Settings quick;
    // The short timeout is set on b alone, so b is the side that hangs up. That is why its close
    // reason below is a local one.
    quick.idle_connection_timeout = 300ms;
    Node a(ioc.get_executor()), b(ioc.get_executor(), {}, quick);
    Multiaddr addr = co_await a.listen();
    EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
    co_await b.wait_for(is<swarm::event::ConnectionEstablished>);
    // Ping and identify streams do not keep it open.
    auto closed = co_await b.wait_for(is<swarm::event::ConnectionClosed>);
    EXPECT_EQ(std::get<swarm::event::ConnectionClosed>(closed).reason, "closed locally");
  });
}

// --- hostile peers -------------------------------------------------------

base::Bytes ms(std::initializer_list<std::string_view> lines) {
  base::Bytes b;
  // Each line is framed as multistream does it: a length, the text and a newline. "/noise" has 6
  // characters, so its length is 7 and it takes 8 bytes on the wire.
  for (auto l : lines) multistream::append_message(b, l);
  return b;
}

// Built outside coroutine bodies: g++ 12 miscompiles braced lists inside them.
const base::Bytes kSecurityHello = ms({"/multistream/1.0.0", "/noise"});
// The two lines take 20 and 14 bytes, 34 in all. The stream limit test relies on this size to step
// over the node's answer, which repeats the same lines.
const base::Bytes kMuxerHello = ms({"/multistream/1.0.0", "/yamux/1.0.0"});
base::Bytes overlong_line() {
  base::Bytes b(2 + 100, 'a');
  // The two bytes form one varint: 0x7f + (0x7f << 7) = 127 + 16256 = 16383. Just 100 bytes
  // follow, so the node has to refuse the announced length; waiting for the rest would end in a
  // timeout with a different reason.
  b[0] = 0xff;
  b[1] = 0x7f;
  return b;
}

asio::awaitable<void> write_all(Tcp::socket& s, base::BytesView b) {
  boost::system::error_code ec;
  // The error is dropped on purpose. A node that refuses early may close the socket in the middle
  // of a write, and the tests judge by what the node reports, not by this result.
  co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
}

// Reads until the peer closes the socket; returns what arrived.
asio::awaitable<base::Bytes> read_until_closed(Tcp::socket& s) {
  base::Bytes all, buf(65536);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes are kept before the error is looked at, so data that came ahead of the close is
    // not lost. An orderly end and a reset both finish the loop.
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return all;
  }
}

// Reads one Noise frame (2-byte length + body) off the socket, skipping a
// multistream prefix of `skip` bytes first.
asio::awaitable<base::Bytes> read_frame(Tcp::socket& s, std::size_t skip) {
  base::Bytes pre(skip + 2);
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(pre), asio::redirect_error(asio::use_awaitable, ec));
  // The length is big-endian: 0x01 0x02 means 258 bytes. If the first read fails before these two
  // bytes arrive they are still zero, and the body is empty.
  std::size_t n = (pre[skip] << 8) | pre[skip + 1];
  base::Bytes body(n);
  co_await asio::async_read(s, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  // The length prefix is kept in front of the body because the handshake object takes whole
  // frames. Just the multistream prefix is cut off.
  base::Bytes framed(pre.begin() + static_cast<std::ptrdiff_t>(skip), pre.end());
  framed.insert(framed.end(), body.begin(), body.end());
  co_return framed;
}

// A client that does the upgrade by hand, so each step can be spoilt.
struct RawClient {
  // `key` has to be declared before `config`, which is initialised from it; members are built in
  // the order of their declaration.
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  noise::Config config{key};
  std::optional<noise::Transport> secure;

  // security negotiation + XX; `msg3` may rewrite the third message.
  asio::awaitable<bool> handshake(Tcp::socket& s, std::function<void(base::Bytes&)> msg3 = {}) {
    noise::Handshake hs(noise::Role::kInitiator, config);
    // The hello and the first Noise message go out together, without waiting for the node to
    // agree. This works because /noise is a protocol the node speaks.
    base::Bytes first = kSecurityHello;
    auto m1 = hs.take_output();
    first.insert(first.end(), m1.begin(), m1.end());
    co_await write_all(s, first);
    // The node's agreement repeats the same two lines, so its length equals that of our own hello:
    // 20 + 8 = 28 bytes to skip before the second Noise message.
    auto m2 = co_await read_frame(s, kSecurityHello.size());
    hs.on_bytes(m2);
    // In the XX pattern the initiator is finished once it has read the second message and produced
    // the third, so kDone is expected before that third message is sent.
    if (hs.state() != noise::State::kDone) co_return false;
    auto m3 = hs.take_output();
    // The change is made on the finished bytes, after this side has derived its keys. A spoilt
    // message therefore still ends in true here, and the failure shows at the node.
    if (msg3) msg3(m3);
    co_await write_all(s, m3);
    secure.emplace(hs.into_transport());
    co_return true;
  }
  // Sends plaintext through the secure channel.
  asio::awaitable<void> send(Tcp::socket& s, base::BytesView plain) {
    base::Bytes wire;
    // A handshake that returned true must come first, as `secure` is empty until then. The wire
    // bytes collect in one buffer, so a long plaintext still goes out in a single write_all.
    EXPECT_TRUE(secure->write(plain, wire));
    co_await write_all(s, wire);
  }
};

base::Bytes yamux_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  base::Bytes b;
  // The header is encoded with a valid type, and its second byte is overwritten afterwards. This
  // lets a caller send a number for which the enum has no value, such as 7.
  yamux::encode_header(yamux::Header{0, yamux::Type::kData, flags, id, len}, b);
  b[1] = type;
  return b;
}

struct Hostile {
  const char* name;
  const char* reason;  // what the node reports for the dropped connection
  // The callbacks return coroutines that refer to the caller's socket, so the socket must stay
  // alive until the co_await on them is done. The lambdas below capture nothing, so no captured
  // state can dangle.
  std::function<asio::awaitable<void>(Tcp::socket&)> act;
};

TEST(Swarm, HostilePeersAreDroppedAndOthersServed) {
  Hostile cases[] = {
      {"overlong multistream line", "multistream message too long",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         co_await write_all(s, overlong_line());
       }},
      {"malformed multistream line", "malformed multistream message",
       [](Tcp::socket& s) -> asio::awaitable<void> { co_await write_all(s, base::to_bytes("\x05hello")); }},
      {"stops mid-handshake", "upgrade timed out",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         // After the hello the client falls silent with the socket still open, so the upgrade
         // timeout is what has to end this connection.
         co_await write_all(s, kSecurityHello);
       }},
      {"noise frame that fails to decrypt", "noise frame failed to decrypt",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         RawClient c;
         // Bytes 0 and 1 are the frame length, so index 10 lies in the encrypted static key that
         // opens the third message. One flipped bit there breaks its authentication tag while the
         // framing stays valid.
         co_await c.handshake(s, [](base::Bytes& m3) { m3[10] ^= 1; });
       }},
      {"noise payload with a bad signature", "bad static key signature",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         RawClient c;
         // Sign a different static key than the one used.
         noise::Config other(c.key);
         // Both configs share the identity key but have different static keys. The payload
         // borrowed from `other` is well formed, yet its signature covers a static key that this
         // handshake does not use, so decryption succeeds and the signature check fails.
         const_cast<base::Bytes&>(c.config.payload()) = other.payload();
         co_await c.handshake(s);
       }},
      {"yamux frame of unknown type", "unknown yamux frame type",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         RawClient c;
         if (!co_await c.handshake(s)) co_return;
         auto plain = kMuxerHello;
         // The frame follows the muxer hello in the same send. Its flags and length are zero, so
         // the type is the one thing wrong with it.
         auto f = yamux_frame(7, 0, 1, 0);
         plain.insert(plain.end(), f.begin(), f.end());
         co_await c.send(s, plain);
       }},
      {"yamux stream exceeding its window", "yamux stream exceeded its receive window",
       [](Tcp::socket& s) -> asio::awaitable<void> {
         RawClient c;
         if (!co_await c.handshake(s)) co_return;
         auto plain = kMuxerHello;
         // The stream is opened first, with a window update that carries SYN and grants nothing.
         // Without it the data frame would concern an unknown stream and test a different rule.
         auto syn = yamux_frame(1, yamux::flags::kSyn, 1, 0);
         plain.insert(plain.end(), syn.begin(), syn.end());
         // One byte more than the default window is the smallest excess. A node that counted
         // wrongly by one would let it through.
         auto data = yamux_frame(0, 0, 1, yamux::kDefaultWindow + 1);
         plain.insert(plain.end(), data.begin(), data.end());
         // The announced body is really sent, as zeros, so the node cannot be left waiting for
         // bytes whenever it checks the window.
         plain.resize(plain.size() + yamux::kDefaultWindow + 1, 0);
         co_await c.send(s, plain);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::io_context& ioc) -> asio::awaitable<void> {
      tcp::Settings ts;
      // The limit is short so that the silent client is given up quickly. The other cases have to
      // fail by themselves within it, or the reason compared below would be the timeout.
      ts.upgrade.timeout = 300ms;
      Node a(ioc.get_executor(), ts);
      Multiaddr addr = co_await a.listen();
      // The socket belongs to this scope and not to the callback, so it stays open when the
      // callback returns. Otherwise the silent case would show the node an end of stream instead
      // of a stall.
      Tcp::socket s(ioc);
      co_await s.async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port_of(addr, Proto::kTcp)),
                               asio::use_awaitable);
      co_await c.act(s);
      // The node hangs up on us, saying why...
      co_await read_until_closed(s);
      // Which event arrives depends on how far the connection got: a failure during the upgrade is
      // an incoming error, one on an established connection is a close. Both carry the reason as
      // text.
      auto dropped = co_await a.wait_for([](const swarm::SwarmEvent& e) {
        return is<swarm::event::IncomingConnectionError>(e) || is<swarm::event::ConnectionClosed>(e);
      });
      std::string why = is<swarm::event::ConnectionClosed>(dropped)
                            ? std::get<swarm::event::ConnectionClosed>(dropped).reason
                            : std::get<swarm::event::IncomingConnectionError>(dropped).error.message;
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      // ...and still serves a well-behaved peer.
      Node b(ioc.get_executor());
      EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
      // The dial error is accepted as well, so a refusal fails the expectation below at once
      // instead of leaving the wait without an answer.
      auto e = co_await b.wait_for([](const swarm::SwarmEvent& e) {
        return is<swarm::event::ConnectionEstablished>(e) || is<swarm::event::OutgoingConnectionError>(e);
      });
      EXPECT_TRUE(is<swarm::event::ConnectionEstablished>(e));
    });
  }
}

// Two limits, one behaviour: streams past the limit are reset, the connection stays.
struct StreamLimit {
  const char* name;
  std::size_t max_streams;      // yamux streams per connection
  std::size_t max_negotiating;  // inbound streams negotiating at once
};

TEST(Swarm, StreamsBeyondTheLimitAreResetConnectionStays) {
  // In each case one limit is low and the other far above the eight streams opened, so the resets
  // can be put down to the limit named.
  const StreamLimit cases[] = {
      {"yamux stream limit", 4, 128},
      {"negotiating stream limit", 512, 2},
  };
  for (const auto& lim : cases) {
  SCOPED_TRACE(lim.name);
  run([&](asio::io_context& ioc) -> asio::awaitable<void> {
    tcp::Settings ts;
    ts.upgrade.yamux.max_streams = lim.max_streams;
    swarm::Settings ss;
    ss.max_negotiating_inbound_streams = lim.max_negotiating;
    Node a(ioc.get_executor(), ts, ss);
    Multiaddr addr = co_await a.listen();
    Tcp::socket s(ioc);
    co_await s.async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port_of(addr, Proto::kTcp)),
                             asio::use_awaitable);
    RawClient c;
    EXPECT_TRUE(co_await c.handshake(s));
    auto plain = kMuxerHello;
    // Server-opened identify and ping streams count too: open enough to pass the limit.
    for (std::uint32_t id = 1; id <= 2 * 8; id += 2) {
      auto f = yamux_frame(1, yamux::flags::kSyn, id, 0);
      plain.insert(plain.end(), f.begin(), f.end());
    }
    co_await c.send(s, plain);
    // Collect the server's frames until we have seen resets for some of ours.
    base::Bytes buf(65536), clear;
    std::size_t resets = 0;
    // The node's plaintext begins with its muxer answer, which is as long as our own hello, so
    // frame headers start after that many bytes.
    std::size_t skip = kMuxerHello.size();
    while (resets == 0) {
      boost::system::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_FALSE(ec) << ec.message();
      if (ec) co_return;
      EXPECT_TRUE(c.secure->read(base::BytesView(buf).first(n), clear));
      // Decoding starts again from the first frame after each read. This counts nothing twice,
      // because the loop ends as soon as a pass has found a reset.
      std::size_t off = skip;
      // A header is decoded only when it has arrived whole. If a frame's body is still incomplete,
      // `off` runs past the end and the pass stops until more has been read.
      while (clear.size() >= off + yamux::kHeaderSize) {
        auto h = yamux::decode_header(base::BytesView(clear).subspan(off));
        EXPECT_TRUE(h);
        if (!h) co_return;
        // Odd ids are the streams this client opened. A reset on an even id would concern one of
        // the node's own streams and say nothing about the limit.
        if ((h->flags & yamux::flags::kRst) && h->stream_id % 2 == 1) ++resets;
        // A GoAway would mean that the node is giving up the whole connection, where it should
        // refuse single streams.
        EXPECT_NE(h->type, yamux::Type::kGoAway);
        // Just data frames have a body behind the header. In a window update the length field is
        // an amount of credit, and adding it would skip over frames that follow.
        off += yamux::kHeaderSize + (h->type == yamux::Type::kData ? h->length : 0);
      }
    }
    EXPECT_GT(resets, 0u);
    EXPECT_EQ(a.swarm->connected_peers().size(), 1u);
  });
  }
}

// Asks the swarm for streams the way protocols do, and knows addresses of peers.
class Requester : public swarm::Behaviour {
 public:
  std::string_view name() const override { return "requester"; }
  void request(PeerId peer) {
    std::vector<std::string> protocols{std::string(kEcho)};
    // The request is queued before the wake, so the poll that follows finds it. The number from
    // next_ counts up from 1 and identifies the request.
    out_.push_back(swarm::to_swarm::OpenStream{std::move(peer), std::nullopt, protocols, next_++});
    cx_->wake();
  }
  void on_outbound_stream(std::uint64_t, const swarm::ConnectionInfo&, const std::string&,
                          std::shared_ptr<Stream> s) override {
    // The tests need to know only that a stream was opened, so it is given up at once and not left
    // open on the connection.
    s->reset();
    outcomes.push_back("stream");
  }
  void on_outbound_stream_failed(std::uint64_t, const PeerId&, const swarm::Error& error) override {
    // Successes and failures share one list, so a test can wait for a number of outcomes of either
    // kind. `failures` holds the full error for closer checks.
    outcomes.push_back(error.message);
    failures.push_back(error);
  }
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override {
    // The lookup uses find, because operator[] would add an empty entry for every peer asked
    // about.
    auto it = addrs.find(p);
    return it == addrs.end() ? std::vector<Multiaddr>{} : it->second;
  }
  std::optional<swarm::ToSwarm> poll() override {
    if (out_.empty()) return std::nullopt;
    // One command leaves per poll, oldest first, so two requests made together take two polls.
    auto c = std::move(out_.front());
    out_.pop_front();
    return c;
  }
  std::map<PeerId, std::vector<Multiaddr>> addrs;
  std::vector<std::string> outcomes;
  std::vector<swarm::Error> failures;

 private:
  std::deque<swarm::ToSwarm> out_;
  std::uint64_t next_ = 1;
};

std::size_t count_established(const Node& n) {
  return static_cast<std::size_t>(std::count_if(n.seen.begin(), n.seen.end(), is<swarm::event::ConnectionEstablished>));
}

TEST(Swarm, StreamToUnconnectedPeerDialsIt) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    Node a(ioc.get_executor());
    Multiaddr addr = co_await a.listen();
    // A port nobody listens on, for the failing dial.
    Multiaddr dead;
    {
      // The inner scope closes the acceptor as soon as its port has been noted, so a later connect
      // to that address is refused.
      Tcp::acceptor acc(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      dead = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acc.local_endpoint().port()));
    }

    // open_stream: an address the swarm was given.
    {
      Node b(ioc.get_executor());
      // The address goes straight to the swarm, and b has had no contact with a, so this entry is
      // the one way to reach it.
      b.swarm->add_peer_address(a.id, addr);
      std::vector<std::string> protocols{std::string(kEcho)};
      // Without a connection, this call first dials, then waits for the upgrade and then
      // negotiates the stream. The caller sees a single result for the whole chain.
      auto s = co_await b.swarm->open_stream(a.id, protocols);
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (s) {
        base::Bytes hello = base::to_bytes("hello");
        EXPECT_TRUE(co_await (*s)->write(hello));
        (*s)->close_write();
        auto back = co_await read_to_end(**s, 100);
        EXPECT_TRUE(back && *back == hello);
      }
      EXPECT_EQ(b.swarm->connected_peers(), std::vector<PeerId>{a.id});
      // Neither address known nor connection: fails at once, nothing dialled.
      auto stranger = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
      auto none = co_await b.swarm->open_stream(stranger, protocols);
      EXPECT_FALSE(none);
      if (!none) {
        EXPECT_EQ(none.error().message, "no connection to peer and no address known");
        EXPECT_EQ(none.error().kind, swarm::Errc::kNoAddresses);
        EXPECT_TRUE(none.error().is_fatal());
      }
      // Had the stranger been dialled, there would be an error event by now; the failure came back
      // through the call alone.
      EXPECT_FALSE(std::any_of(b.seen.begin(), b.seen.end(), is<swarm::event::OutgoingConnectionError>));
    }

    // OpenStream from a behaviour: its addresses_of_peer are dialled; two
    // requests at once share one dial.
    {
      auto req = std::make_unique<Requester>();
      // The raw pointer is taken before ownership moves into the node. Moving the unique_ptr
      // leaves the object where it is, so `r` stays valid as long as b holds the behaviour.
      Requester* r = req.get();
      auto ghost = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
      r->addrs[a.id] = {addr};
      r->addrs[ghost] = {dead};
      Node b(ioc.get_executor(), {}, {}, std::move(req));
      // No co_await stands between the two requests, so on one thread both are queued before the
      // swarm runs again. The second must then join the dial started for the first.
      r->request(a.id);
      r->request(a.id);
      while (r->outcomes.size() < 2) co_await b.got->wait();
      EXPECT_EQ(r->outcomes, (std::vector<std::string>{"stream", "stream"}));
      EXPECT_EQ(count_established(b), 1u);

      // The dial fails: the request fails with the dial's errors, and the
      // swarm reports the failed dial as usual.
      r->request(ghost);
      while (r->outcomes.size() < 3) co_await b.got->wait();
      // rfind with position 0 looks at the start of the text only, so this is a prefix check: the
      // message must open with the failed address, while the system's own error text after it may
      // vary.
      EXPECT_EQ(r->outcomes[2].rfind("dial failed: " + dead.to_string(), 0), 0u) << r->outcomes[2];
      EXPECT_EQ(r->failures.size(), 1u);
      if (!r->failures.empty()) {
        const auto& f = r->failures[0];
        EXPECT_EQ(f.kind, swarm::Errc::kDialFailed);
        EXPECT_EQ(f.attempts.size(), 1u);
        EXPECT_FALSE(f.is_fatal());  // a refused connect may work later
      }
      auto e = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
      EXPECT_EQ(std::get<swarm::event::OutgoingConnectionError>(e).peer, ghost);
    }
  });
}

TEST(Swarm, ConnectionLimitsRefuseWhatIsBeyondThem) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    const auto ip = asio::ip::make_address("127.0.0.1");
    {
      SCOPED_TRACE("established, per peer");
      swarm::Settings one;
      one.limits.max_established_per_peer = 1;
      Node a(ioc.get_executor()), b(ioc.get_executor(), {}, one);
      Multiaddr addr = co_await a.listen();
      EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
      co_await b.wait_for(is<swarm::event::ConnectionEstablished>);
      // The call succeeds, since a limit on established connections takes effect when the upgrade
      // is done. The refusal therefore arrives as an event.
      EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));  // a second connection to the same peer
      auto e = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
      auto& err = std::get<swarm::event::OutgoingConnectionError>(e).error;
      EXPECT_EQ(err.kind, swarm::Errc::kConnectionLimit);
      EXPECT_EQ(err.message, "connection limit per peer reached");
      EXPECT_FALSE(err.is_fatal());
      EXPECT_EQ(count_connections(b), 1u);
    }
    {
      SCOPED_TRACE("established, all peers");
      swarm::Settings one;
      one.limits.max_established = 1;
      Node a(ioc.get_executor(), {}, one), b(ioc.get_executor()), c(ioc.get_executor());
      Multiaddr addr = co_await a.listen();
      EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
      // b has to hold the one place before c dials; otherwise either of them could win it and the
      // last check would depend on timing.
      co_await a.wait_for(is<swarm::event::ConnectionEstablished>);
      EXPECT_TRUE(c.swarm->dial({a.id, {addr}}));
      auto e = co_await a.wait_for(is<swarm::event::IncomingConnectionError>);
      auto& err = std::get<swarm::event::IncomingConnectionError>(e).error;
      EXPECT_EQ(err.kind, TransportErrc::kDenied);
      EXPECT_EQ(err.message, "established connection limit reached");
      EXPECT_EQ(a.swarm->connected_peers(), std::vector<PeerId>{b.id});
    }
    {
      SCOPED_TRACE("pending inbound");
      swarm::Settings one;
      one.limits.max_pending_inbound = 1;
      Node a(ioc.get_executor(), {}, one);
      Multiaddr addr = co_await a.listen();
      Tcp::endpoint ep(ip, *port_of(addr, Proto::kTcp));
      // Two silent clients: the first holds the one upgrade slot.
      Tcp::socket s1(ioc), s2(ioc);
      co_await s1.async_connect(ep, asio::use_awaitable);
      // The first client must have been taken on before the second connects. It then keeps its
      // slot by sending nothing, which leaves its upgrade pending.
      co_await a.wait_for(is<swarm::event::IncomingConnection>);
      co_await s2.async_connect(ep, asio::use_awaitable);
      auto e = co_await a.wait_for(is<swarm::event::IncomingConnectionError>);
      EXPECT_EQ(std::get<swarm::event::IncomingConnectionError>(e).error.message, "pending inbound connection limit reached");
      auto rest = co_await read_until_closed(s2);  // refused: closed at once
      // Not one byte was sent to the refused client, so it was turned away before any negotiation
      // began.
      EXPECT_TRUE(rest.empty());
    }
    {
      SCOPED_TRACE("pending outbound");
      swarm::Settings one;
      one.limits.max_pending_outbound = 1;
      Node b(ioc.get_executor(), {}, one), a(ioc.get_executor());
      Multiaddr addr = co_await a.listen();
      // A listener that accepts and never answers keeps the first dial pending.
      Tcp::acceptor mute(ioc, Tcp::endpoint(ip, 0));
      // Nobody calls accept on `mute`. The system completes the TCP connection from its backlog,
      // so the connect succeeds and the dial then waits in the upgrade, where it goes on counting
      // as pending.
      EXPECT_TRUE(b.swarm->dial({std::nullopt, {make_tcp_multiaddr("127.0.0.1", mute.local_endpoint().port())}}));
      // Unlike the limits on established connections, this one is checked inside dial(). The same
      // refusal is reported as an event too, which is awaited below.
      auto refused = b.swarm->dial({a.id, {addr}});
      EXPECT_FALSE(refused);  // at once
      if (!refused) {
        EXPECT_EQ(refused.error().kind, swarm::Errc::kConnectionLimit);
      }
      auto e = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
      auto& o = std::get<swarm::event::OutgoingConnectionError>(e);
      EXPECT_EQ(o.peer, a.id);
      EXPECT_EQ(o.error.kind, swarm::Errc::kConnectionLimit);
      EXPECT_EQ(o.message(), "pending outbound connection limit reached");
    }
  });
}

// Non-coroutine: g++ 12 cannot keep braced lists alive in coroutine bodies.
swarm::DialOpts dial_opts(const PeerId& peer, std::vector<Multiaddr> addrs, swarm::DialCondition c,
                          bool behaviour_addresses = true) {
  swarm::DialOpts o{peer, std::move(addrs)};
  // The condition and the flag are set by name after construction, so the fields not mentioned
  // keep their defaults.
  o.condition = c;
  o.add_behaviour_addresses = behaviour_addresses;
  return o;
}

TEST(Swarm, DialConditionsAndAddressChoice) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    using C = swarm::DialCondition;
    Node a(ioc.get_executor());
    Multiaddr addr = co_await a.listen();
    auto req = std::make_unique<Requester>();
    Requester* r = req.get();
    Node b(ioc.get_executor(), {}, {}, std::move(req));
    r->addrs[a.id] = {addr};

    // Without the behaviours' addresses there is nothing to dial.
    EXPECT_TRUE(b.swarm->dial(dial_opts(a.id, {}, C::kAlways, false)));
    // A dial with nothing to try is accepted by the call and fails through an event, like one
    // whose addresses all fail.
    auto e = co_await b.wait_for(is<swarm::event::OutgoingConnectionError>);
    EXPECT_EQ(std::get<swarm::event::OutgoingConnectionError>(e).message(), "no addresses to dial");
    // With them, the peer is reached.
    EXPECT_TRUE(b.swarm->dial(dial_opts(a.id, {}, C::kDisconnectedAndNotDialing)));
    // The connection has to stand before the table below, whose cases rest on the peer being
    // connected.
    co_await b.wait_for(is<swarm::event::ConnectionEstablished>);

    struct Case {
      const char* name;
      C condition;
      bool refused;
    };
    // Connected now: only an unconditional dial goes ahead.
    const Case connected[] = {{"always", C::kAlways, false},
                              {"not connected", C::kNotConnected, true},
                              {"neither connected nor dialling", C::kDisconnectedAndNotDialing, true}};
    for (const auto& c : connected) {
      SCOPED_TRACE(c.name);
      auto d = b.swarm->dial(dial_opts(a.id, {addr}, c.condition));
      // `!d` is true for a refused dial, so one comparison covers both outcomes. The accepted
      // kAlways case goes on to open a further connection to a.
      EXPECT_EQ(!d, c.refused);
      if (!d) {
        EXPECT_EQ(d.error().kind, swarm::Errc::kDialDenied);
        EXPECT_EQ(d.error().message, "already connected to the peer");
      }
    }
    // A peer being dialled (an address that never answers): a second dial
    // may go ahead only without the not-dialling condition.
    Tcp::acceptor mute(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Multiaddr slow = make_tcp_multiaddr("127.0.0.1", mute.local_endpoint().port());
    auto ghost = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
    EXPECT_TRUE(b.swarm->dial(dial_opts(ghost, {slow}, C::kAlways)));
    // The ghost is being dialled but not connected, so kNotConnected lets a second dial start
    // beside the first.
    EXPECT_TRUE(b.swarm->dial(dial_opts(ghost, {slow}, C::kNotConnected)));
    // Both earlier dials are still waiting on the mute port, so this condition finds the peer
    // busy. The message differs from the one for a connected peer, which tells the two halves of
    // the condition apart.
    auto busy = b.swarm->dial(dial_opts(ghost, {slow}, C::kDisconnectedAndNotDialing));
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().message, "a dial to the peer is under way");
    }
  });
}

// A hairpin: connections to `port()` on 127.0.0.1 are passed on to `to`, as a
// NAT passes a node's dial to its own public address back to the node.
class Hairpin {
 public:
  Hairpin(asio::io_context& ioc, std::uint16_t to) : acc_(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // serve uses acc_ through this object. Destroying the Hairpin closes acc_, which ends a
    // pending accept with an error, and serve then returns without touching the object again.
    asio::co_spawn(ioc, serve(to), asio::detached);
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  // One pump carries one direction, and two of them run per connection. They share both sockets,
  // so these stay open until the second pump has finished too.
  static asio::awaitable<void> pump(std::shared_ptr<Tcp::socket> from, std::shared_ptr<Tcp::socket> to) {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Only the n bytes just read are passed on, because the rest of the buffer may hold older
      // data.
      co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Just the sending half is shut, which hands the end of stream on to the other side while the
    // opposite direction can still deliver its data. A socket that is already closed gives an
    // error, which does not matter here.
    to->shutdown(Tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> serve(std::uint16_t to) {
    for (;;) {
      boost::system::error_code ec;
      auto in = std::make_shared<Tcp::socket>(co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      auto out = std::make_shared<Tcp::socket>(acc_.get_executor());
      co_await out->async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), to),
                                  asio::redirect_error(asio::use_awaitable, ec));
      // If the target cannot be reached, the accepted socket is closed as `in` goes out of scope,
      // and the hairpin keeps serving later clients.
      if (ec) continue;
      asio::co_spawn(acc_.get_executor(), pump(in, out), asio::detached);
      asio::co_spawn(acc_.get_executor(), pump(out, in), asio::detached);
    }
  }
  Tcp::acceptor acc_;
};

// Peers hand out every listen address they have, loopback included; on
// another host such an address can be one of ours. A node never dials its
// own id or its own listen addresses, and a connection that still reaches
// it (through a hairpin) is closed at once on both ends.
TEST(Swarm, NoConnectionToOurselves) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    Node a(ioc.get_executor()), b(ioc.get_executor());
    const Multiaddr own = co_await a.listen();
    const Multiaddr other = co_await b.listen();
    Multiaddr own_full = own;
    own_full.push_p2p(a.id);

    // Naming our own id is enough for a refusal inside the call, before any address is considered.
    auto d = a.swarm->dial({a.id, {own}});
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error().kind, swarm::Errc::kDialDenied);
      EXPECT_EQ(d.error().message, "dial to the local peer");
    }
    // The awaited event belongs to the refusal above. The loop clears seen before each case, so it
    // cannot be mistaken for a later one.
    co_await a.wait_for(is<swarm::event::OutgoingConnectionError>);  // the refusal, reported
    struct Case {
      const char* name;
      swarm::DialOpts opts;
    };
    const Case cases[] = {
        {"own address, no peer named", {std::nullopt, {own}}},
        {"own address with our id", {std::nullopt, {own_full}}},
        {"own address handed out as b's", {b.id, {own}, swarm::DialCondition::kAlways, false}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      a.seen.clear();
      // These dials are accepted by the call, because what is wrong lies with the address. Each
      // fails in an event with one error for its one address.
      EXPECT_TRUE(a.swarm->dial(c.opts));
      // In the last case b's id is named, and the false in its options keeps addresses known to
      // behaviours out. Otherwise b's real address might be tried and the dial could succeed.
      auto e = co_await a.wait_for(is<swarm::event::OutgoingConnectionError>);
      const auto& err = std::get<swarm::event::OutgoingConnectionError>(e);
      EXPECT_EQ(err.errors().size(), 1u) << err.message();
      if (!err.errors().empty()) {
        EXPECT_EQ(err.errors()[0].second.message, "the address is our own");
      }
      // Nothing reached our listener.
      EXPECT_EQ(std::count_if(a.seen.begin(), a.seen.end(), is<swarm::event::IncomingConnection>), 0);
    }
    // With b's own address beside it, b is reached.
    a.seen.clear();
    // Our own address is left out without spoiling the dial: the remaining address is still tried.
    EXPECT_TRUE(a.swarm->dial({b.id, {own, other}, swarm::DialCondition::kAlways, false}));
    auto est = co_await a.wait_for(is<swarm::event::ConnectionEstablished>);
    EXPECT_EQ(std::get<swarm::event::ConnectionEstablished>(est).conn.peer, b.id);

    // Through a hairpin the address is not ours, but the peer is.
    Hairpin pin(ioc, *port_of(own, Proto::kTcp));
    a.seen.clear();
    // The hairpin's port is not among a's listen addresses, so a check on addresses cannot catch
    // this dial. It runs through to the handshake, where the proved id turns out to be a's own.
    EXPECT_TRUE(a.swarm->dial({std::nullopt, {make_tcp_multiaddr("127.0.0.1", pin.port())}}));
    auto e = co_await a.wait_for(is<swarm::event::OutgoingConnectionError>);
    const auto& err = std::get<swarm::event::OutgoingConnectionError>(e);
    EXPECT_EQ(err.errors().size(), 1u) << err.message();
    if (!err.errors().empty()) {
      EXPECT_EQ(err.errors()[0].second.message, "the address reached ourselves");
    }
    // The connection to b may still be open, so the check is that no established event names a
    // itself, not that there are no such events.
    for (const auto& ev : a.seen) {
      if (auto* c = std::get_if<swarm::event::ConnectionEstablished>(&ev)) {
        EXPECT_NE(c->conn.peer, a.id);
      }
    }
    const auto peers = a.swarm->connected_peers();
    // The peer list is checked as well as the events, so a connection to ourselves that was kept
    // without being announced would be noticed.
    EXPECT_EQ(std::count(peers.begin(), peers.end(), a.id), 0);
  });
}

}  // namespace
}  // namespace p2p
