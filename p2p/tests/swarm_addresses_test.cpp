// The node's addresses as the swarm keeps them: what a listener reports
// (addresses coming and going, errors, its end) reaches the application and
// the behaviours, and confirmed external addresses are advertised by
// identify and Kademlia beside the listen addresses.
#include <gtest/gtest.h>

#include <deque>

#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/tests/support/fake_context.hpp"
#include "p2p/tests/support/swarm_node.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using test::is;
using test::run;

// Two of the tests run a swarm in a coroutine and compare the news it gives out with exact lists;
// the third drives the Kademlia behaviour alone on a fake context. A scripted transport hands its
// listener a queue of events, the swarm drains it through next(), and AddressRecorder notes what
// behaviours are told while the node's seen list holds what the application gets. The queue and
// the recorder's vector are shared by raw pointer, so the tests declare them before the node that
// uses them.
Multiaddr ma(const char* s) { return *Multiaddr::parse(s); }

// A listener that says what the test scripts, then closes.
class ScriptedListener : public Listener {
 public:
  ScriptedListener(asio::any_io_executor ex, std::vector<Multiaddr> initial, std::deque<ListenerEvent>* script)
      : addrs_(std::move(initial)), script_(script), signal_(ex) {}
  // The list given at construction is returned unchanged. Later changes travel as AddressesChanged
  // events, so the swarm has to keep its own view of what is current.
  std::vector<Multiaddr> addresses() const override { return addrs_; }
  asio::awaitable<std::optional<ListenerEvent>> next() override {
    if (script_->empty()) co_return std::nullopt;  // the script is over: closed
    // The event is moved out before pop_front destroys its slot. Nothing suspends here, so the
    // swarm receives the script as fast as it asks for it.
    auto e = std::move(script_->front());
    script_->pop_front();
    co_return e;
  }
  // With the script emptied, the following next() returns nullopt, the same end as a script that
  // ran out. Events not yet taken are dropped.
  void close() override { script_->clear(); }

 private:
  std::vector<Multiaddr> addrs_;
  std::deque<ListenerEvent>* script_;
  Signal signal_;
};

class ScriptedTransport : public Transport {
 public:
  ScriptedTransport(asio::any_io_executor ex, std::deque<ListenerEvent>* script) : ex_(ex), script_(script) {}
  std::string_view name() const override { return "scripted"; }
  bool supports(const Multiaddr&) const override { return true; }
  base::Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& addr) override {
    // The requested address becomes the listener's one initial address. Listeners made by this
    // transport share a single script, so a second one would take events meant for the first.
    return std::unique_ptr<Listener>(std::make_unique<ScriptedListener>(ex_, std::vector<Multiaddr>{addr}, script_));
  }
  asio::awaitable<base::Result<Upgraded, TransportError>> dial(const Multiaddr&, std::optional<PeerId>, DialParams) override {
    co_return transport_err(TransportErrc::kUnsupported, "no dials");
  }

 private:
  asio::any_io_executor ex_;
  std::deque<ListenerEvent>* script_;
};

// Keeps the address news the swarm tells the behaviours.
class AddressRecorder : public swarm::Behaviour {
 public:
  using Event = int;
  explicit AddressRecorder(std::vector<std::string>* out) : out_(out) {}
  std::string_view name() const override { return "recorder"; }
  void on_swarm_event(const swarm::FromSwarm& e) override {
    // A word in front of the address names the kind of news, so one vector comparison checks kind,
    // address and order together. Other swarm events leave no entry.
    if (auto* n = std::get_if<swarm::from_swarm::NewListenAddr>(&e)) out_->push_back("new " + n->addr.to_string());
    if (auto* x = std::get_if<swarm::from_swarm::ExpiredListenAddr>(&e)) out_->push_back("expired " + x->addr.to_string());
    if (auto* l = std::get_if<swarm::from_swarm::ListenerError>(&e)) out_->push_back("error " + l->error.message);
    if (auto* c = std::get_if<swarm::from_swarm::ExternalAddrConfirmed>(&e)) out_->push_back("external " + c->addr.to_string());
    if (auto* x = std::get_if<swarm::from_swarm::ExternalAddrExpired>(&e)) out_->push_back("gone " + x->addr.to_string());
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  std::vector<std::string>* out_;
};

TEST(SwarmAddresses, ListenerNewsReachesBehavioursAndTheApplication) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto a1 = ma("/ip4/10.0.0.1/tcp/1"), a2 = ma("/ip4/10.0.0.2/tcp/1");
    std::deque<ListenerEvent> script;
    // The listener starts with a1, so this list adds just a2, and a1 must not be announced twice.
    // The later list {a2} takes a1 away, and the end of the script expires a2.
    script.push_back(listener_event::AddressesChanged{{a1, a2}});
    script.push_back(listener_event::Error{{TransportErrc::kIo, "interface watcher: lost notifications"}});
    script.push_back(listener_event::AddressesChanged{{a2}});
    std::vector<std::string> told;
    test::SwarmNode n(ex);
    n.start(test::transports(std::make_unique<ScriptedTransport>(ex, &script)),
            test::behaviours(std::make_unique<AddressRecorder>(&told)));
    auto id = n.swarm->listen(a1);
    EXPECT_TRUE(id);
    // The close is the last news expected of the listener, so both lists are complete once it has
    // arrived.
    co_await n.wait_for(is<swarm::event::ListenerClosed>);
    EXPECT_EQ(told, (std::vector<std::string>{"new " + a1.to_string(), "new " + a2.to_string(),
                                             "error interface watcher: lost notifications",
                                             "expired " + a1.to_string(), "expired " + a2.to_string()}));
    std::vector<std::string> seen;
    for (const auto& e : n.seen) {
      if (auto* x = std::get_if<swarm::event::NewListenAddr>(&e)) seen.push_back("new " + x->addr.to_string());
      if (auto* x = std::get_if<swarm::event::ExpiredListenAddr>(&e)) seen.push_back("expired " + x->addr.to_string());
      if (auto* x = std::get_if<swarm::event::ListenerError>(&e)) seen.push_back("error " + x->error.message);
      if (auto* x = std::get_if<swarm::event::ListenerClosed>(&e)) {
        seen.push_back("closed");
        // The close event names the addresses held until then: a1 had expired earlier, so a2 alone
        // is left.
        EXPECT_EQ(x->addrs, std::vector<Multiaddr>{a2});
        EXPECT_EQ(x->listener, *id);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"new " + a1.to_string(), "new " + a2.to_string(),
                                             "error interface watcher: lost notifications",
                                             "expired " + a1.to_string(), "expired " + a2.to_string(), "closed"}));
    EXPECT_TRUE(n.swarm->listen_addresses().empty());
  });
}

TEST(SwarmAddresses, ExternalAddressesAreKeptOnceAndIdentifyAdvertisesThem) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto ext = ma("/ip4/203.0.113.7/tcp/4001");
    std::vector<std::string> told;
    test::SwarmNode a(ex), b(ex);
    a.start_tcp(test::behaviours(std::make_unique<identify::Behaviour>(a.key.public_key()),
                                 std::make_unique<AddressRecorder>(&told)));
    b.start_tcp(test::behaviours(std::make_unique<identify::Behaviour>(b.key.public_key())));
    Multiaddr addr = co_await a.listen();
    EXPECT_TRUE(b.swarm->dial({a.id, {addr}}));
    // The first identify exchange has to be over before the address is added. Otherwise that reply
    // could already carry ext, and the push awaited below would prove nothing.
    co_await b.wait_child<identify::Event>([](const identify::Event& e) {
      return std::holds_alternative<identify::event::Received>(e);
    });
    EXPECT_TRUE(a.swarm->add_external_address(ext));
    EXPECT_FALSE(a.swarm->add_external_address(ext));  // once
    EXPECT_EQ(a.swarm->external_addresses(), std::vector<Multiaddr>{ext});
    // The change is pushed: our listen address, then the external one.
    auto pushed = co_await b.wait_child<identify::Event>([](const identify::Event& e) {
      return std::holds_alternative<identify::event::Pushed>(e);
    });
    EXPECT_EQ(std::get<identify::event::Pushed>(pushed).info.listen_addrs, (std::vector<Multiaddr>{addr, ext}));
    EXPECT_TRUE(a.swarm->remove_external_address(ext));
    EXPECT_FALSE(a.swarm->remove_external_address(ext));
    EXPECT_TRUE(a.swarm->external_addresses().empty());
    // This is read with no wait after the removal, so the behaviours must be told inside the add
    // and remove calls themselves. The refused second add and second remove leave no entry.
    EXPECT_EQ(told, (std::vector<std::string>{"new " + addr.to_string(), "external " + ext.to_string(),
                                             "gone " + ext.to_string()}));
    EXPECT_EQ(std::count_if(a.seen.begin(), a.seen.end(), is<swarm::event::ExternalAddrConfirmed>), 1);
    co_await a.wait_for(is<swarm::event::ExternalAddrExpired>);
  });
}

TEST(SwarmAddresses, KademliaProvidesWithExternalAddresses) {
  asio::io_context io;
  test::FakeContext cx(io.get_executor());
  // No swarm runs here: the context supplies the addresses, and the test delivers the confirmation
  // event by hand.
  cx.listen = {ma("/ip4/10.0.0.1/tcp/4001")};
  kad::Behaviour k(cx.local, kad::Settings{});
  k.attach(cx);
  cx.external = {ma("/ip4/203.0.113.7/tcp/4001")};
  // The context's list is filled first, so a behaviour that looks there while handling the event
  // finds the same address.
  k.on_swarm_event(swarm::from_swarm::ExternalAddrConfirmed{cx.external[0]});
  base::Bytes key = base::to_bytes("key");
  EXPECT_TRUE(k.start_providing(key));
  auto recs = k.store().providers(key, kad::Clock::now());
  // ASSERT works here because the body is a plain function, not a coroutine. It stops the test
  // before recs[0] is read from an empty list.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].addrs, (std::vector<Multiaddr>{cx.listen[0], cx.external[0]}));
}

}  // namespace
}  // namespace p2p
