// Status documents: the full status and network views of one network
// record, the share and economy documents before and after publication,
// optional and non-finite numbers, and the uptime rule.
#include <gtest/gtest.h>

#include <limits>

#include "agent/src/status/documents.hpp"

namespace agent::status {
namespace VELTHORNE_UNITY_ID {

// Builds one record that several views are checked against. The four dcutr and reversal counters
// hold 1, 2, 3 and 4, so two of them swapped in a writer would show up.
network::NetworkStatusRecord sample_record() {
  network::NetworkStatusRecord r;
  r.nat = {"port-restricted", "203.0.113.7", "203.0.113.7", "", 4001, false};
  r.autonat_private = true;
  r.ipv6_capable = false;
  r.kad_server_mode = true;
  r.kad_routing_peers = 12;
  r.network_generation = 3;
  r.listen_addrs = {"/ip4/127.0.0.1/tcp/4001"};
  r.external_addrs = {};
  r.relay_reservations = {"/ip4/198.51.100.1/tcp/4001/p2p/QmR/p2p-circuit"};
  // After the peer id and the path come the four connection counts and the failure streak. The
  // first peer has one QUIC and two direct TCP connections; the second has one relayed TCP
  // connection and a streak of 3.
  r.peers = {{"12D3KooWA", "direct", 1, 0, 2, 0, 0}, {"12D3KooWB", "relay", 0, 0, 0, 1, 3}};
  r.known_models = {"a/1b/int4/x", "b/7b/fp16/y"};
  // The first model has two providers and the second has none, so a model can be known without a
  // provider entry.
  r.known_providers = {{"a/1b/int4/x", "vp-1", "12D3KooWA"}, {"a/1b/int4/x", "vp-2", "12D3KooWB"}};
  r.tier_connect_success = {{"direct_tcp_v4", 5}, {"relay", 1}};
  r.dcutr_successes = 1;
  r.dcutr_failures = 2;
  r.reversal_dials = 3;
  r.reversal_successes = 4;
  return r;
}

// The path is the second value in the record but the last member in the JSON.
const char* kPeers =
    "[{\"peer_id\":\"12D3KooWA\",\"quic_direct_v4\":1,\"quic_direct_v6\":0,\"tcp_direct\":2,\"tcp_relay\":0,"
    "\"failure_streak\":0,\"path\":\"direct\"},"
    "{\"peer_id\":\"12D3KooWB\",\"quic_direct_v4\":0,\"quic_direct_v6\":0,\"tcp_direct\":0,\"tcp_relay\":1,"
    "\"failure_streak\":3,\"path\":\"relay\"}]";
const char* kProviders =
    "[{\"model_id\":\"a/1b/int4/x\",\"velthorne_peer_id\":\"vp-1\",\"libp2p_peer_id\":\"12D3KooWA\"},"
    "{\"model_id\":\"a/1b/int4/x\",\"velthorne_peer_id\":\"vp-2\",\"libp2p_peer_id\":\"12D3KooWB\"}]";

// Peers and providers come in as ready JSON text, so the same template serves the full view and
// the reduced one. Everything else, including known_models, is the same in both.
std::string network_doc(const std::string& peers, const std::string& providers) {
  return "{\"nat\":{\"nat_type\":\"port-restricted\",\"external_ip\":\"203.0.113.7\",\"external_ipv4\":\"203.0.113.7\","
         "\"external_ipv6\":\"\",\"external_port\":4001,\"is_public\":false},\"autonat_private\":true,"
         "\"ipv6_capable\":false,\"kad_server_mode\":true,\"kad_routing_peers\":12,\"network_generation\":3,"
         "\"listen_addrs\":[\"/ip4/127.0.0.1/tcp/4001\"],\"external_addrs\":[],"
         "\"relay_reservations\":[\"/ip4/198.51.100.1/tcp/4001/p2p/QmR/p2p-circuit\"],\"peers\":" +
         peers + ",\"known_models\":[\"a/1b/int4/x\",\"b/7b/fp16/y\"],\"known_providers\":" + providers +
         ",\"counters\":{\"dcutr_successes\":1,\"dcutr_failures\":2,\"reversal_dials\":3,\"reversal_successes\":4,"
         "\"tier_connect_success\":{\"direct_tcp_v4\":5,\"relay\":1}}}";
}

TEST(StatusDocuments, NetworkViews) {
  const auto r = sample_record();
  // Documents are compared as whole strings, so member order and the lack of spaces are part of
  // what is checked.
  EXPECT_EQ(network_status_json(r), network_doc(kPeers, kProviders));
  // The DHT view is the same record with both lists emptied.
  EXPECT_EQ(dht_view_json(r), network_doc("[]", "[]"));
  // The peer list alone has the same text as inside the network document, and no peers gives an
  // empty array.
  EXPECT_EQ(peer_stats_json(r.peers), kPeers);
  EXPECT_EQ(peer_stats_json({}), "[]");
  EXPECT_EQ(swarm_status_json(r),
            std::string("{\"known_models\":[\"a/1b/int4/x\",\"b/7b/fp16/y\"],\"known_providers\":") + kProviders + "}");
  // A fresh node: NAT unknown, everything empty.
  EXPECT_EQ(network_status_json({}),
            "{\"nat\":{\"nat_type\":\"unknown\",\"external_ip\":\"\",\"external_ipv4\":\"\",\"external_ipv6\":\"\","
            "\"external_port\":0,\"is_public\":false},\"autonat_private\":false,\"ipv6_capable\":false,"
            "\"kad_server_mode\":false,\"kad_routing_peers\":0,\"network_generation\":0,\"listen_addrs\":[],"
            "\"external_addrs\":[],\"relay_reservations\":[],\"peers\":[],\"known_models\":[],\"known_providers\":[],"
            "\"counters\":{\"dcutr_successes\":0,\"dcutr_failures\":0,\"reversal_dials\":0,\"reversal_successes\":0,"
            "\"tier_connect_success\":{}}}");
}

TEST(StatusDocuments, FullStatusRightAfterStart) {
  StatusState st;
  st.role = kRoleGateway;
  st.libp2p_peer_id = "12D3KooWSelf";
  st.velthorne_peer_id = "vp-self";
  st.metrics = std::make_shared<metrics::AgentMetrics>();
  // The cell exists but nothing has been published to it, which is the state just after start.
  st.economy = std::make_shared<EconomyCell>();
  st.start_ms = 1'700'000'000'000;
  // 999 ms still counts as zero seconds. The network and transfers parts are produced by their own
  // writers, so only their place in the outer document is checked here. The agent version is a
  // literal and must change along with the program's.
  EXPECT_EQ(status_json(st, {}, st.start_ms + 999),
            "{\"role\":\"gateway\",\"agent_version\":\"0.3.20\",\"libp2p_peer_id\":\"12D3KooWSelf\","
            "\"velthorne_peer_id\":\"vp-self\",\"uptime_secs\":0,\"network\":" +
                network_status_json({}) + ",\"transfers\":" + metrics::metrics_economy_json({}) +
                ",\"economy\":{\"role\":\"\",\"reputation\":[],\"credit\":[],\"avg_reputation\":null,"
                "\"total_credit\":0.0}}");
}

TEST(StatusDocuments, UptimeRoundsDownAndNeverGoesNegative) {
  // Both arguments are milliseconds and the result is whole seconds, so 1999 ms gives 1.
  const std::uint64_t t0 = 1'700'000'000'000;
  EXPECT_EQ(uptime_secs(t0, t0), 0u);
  EXPECT_EQ(uptime_secs(t0, t0 + 1999), 1u);
  EXPECT_EQ(uptime_secs(t0, t0 + 3'600'000), 3600u);
  // The times are unsigned, so a plain subtraction would wrap to a huge uptime. The result is held
  // at 0.
  EXPECT_EQ(uptime_secs(t0, t0 - 5000), 0u);  // clock stepped back
}

TEST(StatusDocuments, ShareDocument) {
  // An empty value prints the mode as list, and false in the last member prints it as all.
  EXPECT_EQ(share_status_json({}), "{\"share_mode\":\"list\",\"shared_models\":[],\"announced_models\":[]}");
  // Shared and announced names are separate lists and need not match. The line break inside a name
  // comes out escaped.
  EXPECT_EQ(share_status_json({{"llama3"}, {"llama/8b/int4/ab", "x\ny"}, false}),
            "{\"share_mode\":\"all\",\"shared_models\":[\"llama3\"],"
            "\"announced_models\":[\"llama/8b/int4/ab\",\"x\\ny\"]}");
}

TEST(StatusDocuments, EconomyDocument) {
  const double inf = std::numeric_limits<double>::infinity();
  EconomyCell cell;
  // Before anything is published the average is null, meaning no value, while the total is a plain
  // 0.0.
  EXPECT_EQ(reputation_credit_json(cell.economy_snapshot_copy()),
            "{\"role\":\"\",\"reputation\":[],\"credit\":[],\"avg_reputation\":null,\"total_credit\":0.0}");
  EconomySnapshot s;
  s.role = "provider";
  s.avg_reputation = 0.75;
  // JSON has no form for NaN or infinity, so such numbers are written as null and the document
  // stays parseable.
  s.reputation = {{"vp-1", 0.5}, {"vp-2", std::numeric_limits<double>::quiet_NaN()}};
  // The first value is the optional rate cap. When it is absent the member is left out altogether,
  // whereas a balance that is not finite stays as null.
  s.credit = {{std::nullopt, "12D3KooWA", 5000.0}, {2.5, "12D3KooWB", -inf}};
  s.total_credit = 4999.5;
  cell.publish_economy_snapshot(s);
  // Only the credit list is compared, because the reputation list holds a NaN, which never equals
  // itself and would make an equal snapshot look different.
  EXPECT_EQ(cell.economy_snapshot_copy().credit, s.credit);  // the whole value is replaced
  EXPECT_EQ(reputation_credit_json(cell.economy_snapshot_copy()),
            "{\"role\":\"provider\",\"reputation\":[{\"velthorne_peer_id\":\"vp-1\",\"score\":0.5},"
            "{\"velthorne_peer_id\":\"vp-2\",\"score\":null}],"
            "\"credit\":[{\"libp2p_peer_id\":\"12D3KooWA\",\"balance\":5000.0},"
            "{\"libp2p_peer_id\":\"12D3KooWB\",\"balance\":null,\"rate_cap\":2.5}],"
            "\"avg_reputation\":0.75,\"total_credit\":4999.5}");
  // An infinite average looks the same to a reader as an absent one.
  s.avg_reputation = inf;
  EXPECT_NE(reputation_credit_json(s).find("\"avg_reputation\":null"), std::string::npos);
}

TEST(StatusDocuments, ErrorDocumentEscapes) {
  // The message goes in as a JSON string, so quotes and line breaks in it cannot end the string
  // early.
  EXPECT_EQ(error_json("swarm event loop not running"), "{\"error\":\"swarm event loop not running\"}");
  EXPECT_EQ(error_json("a \"b\"\n"), "{\"error\":\"a \\\"b\\\"\\n\"}");
}

}  // namespace
}  // namespace agent::status
