// A node with no DHT server among its peers (the first node of a network,
// or nodes behind NAT on a LAN) cannot store its records with anyone, and
// one with no connected peer cannot tell anyone it leaves: said once at INFO,
// then only at DEBUG. The same failures with peers to reach are WARNs, every
// time.
#include <gtest/gtest.h>

#include "network/tests/support/core_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace in = el::in;
namespace cmd = network::cmd;
using network::SwarmCommand;
using network::test::peer;
using spdlog::level::level_enum;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

class AloneTest : public network::test::CoreTest {
 protected:
  void SetUp() override { make(); }

  // The level and text of every line that names `what`, in order.
  std::vector<std::pair<level_enum, std::string>> lines_with(std::string_view what) {
    std::vector<std::pair<level_enum, std::string>> out;
    for (const auto& l : logs.lines())
      if (l.text.find(what) != std::string::npos) out.emplace_back(l.level, l.text);
    return out;
  }
  // `asked`: the DHT servers the store went to.
  void put_failed(std::size_t asked) {
    event(in::KadPutDone{bytes("/velthorne/model/m/x"), false, "PutRecord { stored_at: 0 }", asked});
  }
  void provide_failed(std::size_t asked) {
    event(in::KadProvideDone{bytes("/velthorne/model/m"), false, "Timeout { sent_to: 0 }", asked});
  }
  void shutdown_unheard() {
    sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
      if (std::holds_alternative<el::act::Publish>(a)) return "no peers subscribed to the topic";
      return std::nullopt;
    };
    auto rx = ask<network::Ack>([](auto tx) { return SwarmCommand{cmd::Shutdown{std::move(tx)}}; });
    ASSERT_TRUE(network::test::answer(rx).has_value());
  }
};

TEST_F(AloneTest, DhtFailuresWithNobodyToAskAreSaidOnceAtInfo) {
  // Each announcement fails twice (record and provider entry), again at
  // every re-announcement: one INFO line in all, connected peers or not
  // (peers that are no DHT server store nothing).
  for (int i = 0; i < 3; ++i) {
    if (i == 1) connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
    put_failed(0);
    provide_failed(0);
  }
  const auto put = lines_with("kademlia put_record failed: PutRecord { stored_at: 0 }");
  const auto prov = lines_with("start_providing failed: Timeout { sent_to: 0 }");
  ASSERT_EQ(put.size(), 3u);
  ASSERT_EQ(prov.size(), 3u);
  EXPECT_EQ(put[0].first, spdlog::level::info);
  EXPECT_EQ(put[0].second.rfind("kademlia: no DHT server among the peers yet", 0), 0u) << put[0].second;
  for (std::size_t i = 1; i < put.size(); ++i) EXPECT_EQ(put[i].first, spdlog::level::debug) << put[i].second;
  for (const auto& l : prov) EXPECT_EQ(l.first, spdlog::level::debug) << l.second;
  for (const auto& l : logs.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
}

TEST_F(AloneTest, DhtFailuresAfterAskingPeersAreWarnings) {
  put_failed(0);  // nobody to ask first: the once is spent
  put_failed(2);
  provide_failed(1);
  put_failed(3);
  const std::vector<std::pair<level_enum, std::string>> want = {
      {spdlog::level::warn, "kademlia put_record failed: PutRecord { stored_at: 0 }"},
      {spdlog::level::warn, "start_providing failed: Timeout { sent_to: 0 }"},
      {spdlog::level::warn, "kademlia put_record failed: PutRecord { stored_at: 0 }"},
  };
  std::vector<std::pair<level_enum, std::string>> got;
  for (const auto& l : logs.lines())
    if (l.level == spdlog::level::warn) got.emplace_back(l.level, l.text);
  EXPECT_EQ(got, want);
}

TEST_F(AloneTest, DepartureThatNobodyHearsIsInfoAloneAndWarnWithPeers) {
  struct Case {
    const char* name;
    bool peer_connected;
    level_enum level;
    std::string line;
  };
  const Case cases[] = {
      {"alone", false, spdlog::level::info,
       "no connected peers to tell of the departure (failed to publish PEER_DEPARTED e=no peers subscribed to the topic)"},
      {"with a peer", true, spdlog::level::warn, "failed to publish PEER_DEPARTED e=no peers subscribed to the topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    logs.clear();
    if (c.peer_connected) connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
    shutdown_unheard();
    EXPECT_TRUE(core->ended());
    const auto got = lines_with("PEER_DEPARTED");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.level);
    EXPECT_EQ(got[0].second, c.line);
  }
}

}  // namespace
