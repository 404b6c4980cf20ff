/*
 * Checks how swarm details and peer connection counters become JSON, short fingerprints and path
 * labels. The swarm test fills in one view in two stages and compares the whole text, so field
 * order and spacing are fixed as well as values. The peer test goes from four counters to a label,
 * then to rows that join counters with failure streaks, and last to the JSON of one row.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "protocol/src/peer_path.hpp"
#include "protocol/src/swarm_view.hpp"

namespace VELTHORNE_UNITY_ID {

TEST(SwarmView, JsonForm) {
  protocol::SwarmView v;
  v.swarm_public_key = "ab";
  v.fingerprint = protocol::key_fingerprint("ab");
  v.label = "team \"x\"";
  v.role = protocol::SwarmRole::Member;
  v.created_at = 7;
  // Expiry values that are not set are written as null, not dropped, so the set of keys stays the
  // same as in the full view below.
  EXPECT_EQ(protocol::swarm_view_text(v),
            R"({"swarm_public_key":"ab","fingerprint":")" + v.fingerprint +
                R"(","label":"team \"x\"","role":"member","members":[],"member_count":0,"revoked_count":0,)"
                R"("credential_expires_at":null,"member_can_control":false,"control_credential_expires_at":null,"created_at":7})");
  v.role = protocol::SwarmRole::Owner;
  // The largest 64-bit value must come out digit for digit; going through a double would round it
  // up to 18446744073709551616.
  v.members.push_back({"k1", "F1", "p1", "l1", 1, 18446744073709551615ull});
  v.members.push_back({"k2", "F2", "p2", "l2", 2, 3});
  v.member_count = 2;
  v.credential_expires_at = 9;
  v.member_can_control = true;
  v.control_credential_expires_at = 10;
  const std::string one = protocol::swarm_view_text(v);
  EXPECT_EQ(one, R"({"swarm_public_key":"ab","fingerprint":")" + v.fingerprint +
                     R"(","label":"team \"x\"","role":"owner","members":[{"member_public_key":"k1","fingerprint":"F1",)"
                     R"("member_velthorne_peer_id":"p1","label":"l1","issued_at":1,"expires_at":18446744073709551615},)"
                     R"({"member_public_key":"k2","fingerprint":"F2","member_velthorne_peer_id":"p2","label":"l2","issued_at":2,)"
                     R"("expires_at":3}],"member_count":2,"revoked_count":0,"credential_expires_at":9,"member_can_control":true,)"
                     R"("control_credential_expires_at":10,"created_at":7})");
  EXPECT_EQ(protocol::swarm_views_text({}), "[]");
  EXPECT_EQ(protocol::swarm_views_text({v, v}), "[" + one + "," + one + "]");
}

TEST(SwarmView, KeyFingerprint) {
  EXPECT_EQ(protocol::key_fingerprint(""), "E3B0 C442 98FC 1C14");  // SHA-256 of nothing
  // An odd number of digits and letters outside hex both give this fixed text in place of a
  // fingerprint.
  EXPECT_EQ(protocol::key_fingerprint("abc"), "invalid-key");
  EXPECT_EQ(protocol::key_fingerprint("zz"), "invalid-key");
  // SHA-256 of the single byte 0xab starts 087d80f7f182dd44.
  EXPECT_EQ(protocol::key_fingerprint("ab"), "087D 80F7 F182 DD44");
  // The hash covers the decoded bytes and not the text, so the case of the input digits makes no
  // difference.
  EXPECT_EQ(protocol::key_fingerprint("AB"), protocol::key_fingerprint("ab"));
}

TEST(PeerPath, LabelsAndRows) {
  // The arguments are QUIC over v4, QUIC over v6, direct TCP and relayed TCP. A nonzero count
  // among the first three means direct, the fourth means relay, and both kinds together mean
  // mixed.
  EXPECT_EQ(protocol::peer_path_label(0, 0, 0, 0), "none");
  EXPECT_EQ(protocol::peer_path_label(0, 0, 0, 1), "relay");
  EXPECT_EQ(protocol::peer_path_label(0, 1, 0, 1), "mixed");
  EXPECT_EQ(protocol::peer_path_label(0, 0, 2, 0), "direct");
  // Counters whose 32-bit sum would wrap to zero still count as direct.
  EXPECT_EQ(protocol::peer_path_label(0x80000000u, 0x80000000u, 0, 0), "direct");

  std::map<std::string, protocol::PathStats> stats{{"A", {0, 0, 0, 0}}, {"B", {0, 1, 0, 1}}};
  std::unordered_map<std::string, std::uint32_t> streaks{{"B", 3}, {"C", 9}};
  auto rows = protocol::peer_path_rows(stats, streaks, [](const std::string& s) { return s; });
  ASSERT_EQ(rows.size(), 2u);  // C has a streak but no statistics: no row
  // A has statistics but no streak, so its last field falls back to 0.
  EXPECT_EQ(rows[0], (protocol::PeerPathRow{"A", "none", 0, 0, 0, 0, 0}));
  EXPECT_EQ(rows[1], (protocol::PeerPathRow{"B", "mixed", 0, 1, 0, 1, 3}));
  EXPECT_EQ(protocol::peer_path_row_json(rows[1]),
            R"({"peer_id":"B","quic_direct_v4":0,"quic_direct_v6":1,"tcp_direct":0,"tcp_relay":1,"failure_streak":3,"path":"mixed"})");

  // The circuit part counts whether it stands alone or between two peer ids.
  EXPECT_TRUE(protocol::is_relayed_address("/p2p-circuit"));
  EXPECT_TRUE(protocol::is_relayed_address("/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWA/p2p-circuit/p2p/12D3KooWB"));
  EXPECT_FALSE(protocol::is_relayed_address("/ip4/1.2.3.4/udp/4001/quic-v1"));
}

}  // namespace
