// Multiaddr and peer id forms.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {

base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

TEST(PeerId, Ed25519VectorFromSeed) {
  auto seed = unhex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
  auto kp = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(base::hex_encode(key_to_protobuf(kp.public_key())),
            "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  PeerId id = PeerId::from_public_key(kp.public_key());
  EXPECT_EQ(id.to_bytes()[0], 0x00);  // identity multihash
  EXPECT_EQ(id.to_bytes()[1], 36);
  EXPECT_TRUE(id.to_string().starts_with("12D3KooW"));
  // The stack's ids and the records' peer id text are one routine.
  EXPECT_EQ(id.to_string(), base::libp2p_peer_id_text(kp.public_key()));
  auto back = PeerId::parse(id.to_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  ASSERT_TRUE(back->public_key());
  EXPECT_EQ(*back->public_key(), kp.public_key());
}

TEST(PeerId, TextForms) {
  auto ed = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->to_string(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_TRUE(ed->public_key());

  // A sha2-256 id written as a CIDv1: accepted, printed as base58 "Qm...".
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().to_string();
  EXPECT_TRUE(cid->to_string().starts_with("Qm"));
  EXPECT_FALSE(cid->public_key());
  auto again = PeerId::parse(cid->to_string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cid);
}

TEST(PeerId, RefusesMalformed) {
  const char* bad[] = {
      "",
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",   // truncated
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAA", // extra byte
      "12D3KooW0000",                                          // '0' not base58
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1",  // bad base32
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // CID with dag-pb codec
      "xyz",
  };
  for (const char* t : bad) EXPECT_FALSE(PeerId::parse(t)) << t;
  // An identity multihash of a non-Ed25519 key type.
  base::Bytes secp = unhex("002408021220");
  secp.resize(secp.size() + 32, 0);
  EXPECT_EQ(PeerId::from_bytes(secp).error().code, Errc::kUnsupportedKeyType);
}

TEST(Multiaddr, RoundTrips) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/0", "2900000000000000000000000000000001060000"},
      {"/ip4/1.2.3.4/udp/443/quic-v1", "0401020304910201bbcd03"},
      {"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
      {"/dnsaddr/bootstrap.example", "3811626f6f7473747261702e6578616d706c65"},
      {"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", nullptr},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
    EXPECT_EQ(m->to_string(), c.text);
    if (c.hex) {
      EXPECT_EQ(base::hex_encode(m->to_bytes()), c.hex) << c.text;
    }
    auto b = Multiaddr::from_bytes(m->to_bytes());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *m);
  }
  // /ipfs is the legacy spelling of /p2p.
  auto legacy = Multiaddr::parse("/ip4/1.1.1.1/tcp/1/ipfs/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->to_string().find("/p2p/12D3") != std::string::npos);
  ASSERT_TRUE(legacy->peer_id());
  EXPECT_EQ(legacy->without_peer_id().to_string(), "/ip4/1.1.1.1/tcp/1");
}

TEST(Multiaddr, RefusesBadText) {
  struct Case {
    const char* text;
    Errc code;
  } cases[] = {
      {"", Errc::kEmpty},
      {"ip4/1.2.3.4", Errc::kInvalidValue},
      {"/ip4/1.2.3", Errc::kInvalidValue},
      {"/ip4/1.2.3.4/tcp/65536", Errc::kInvalidValue},
      {"/ip4/1.2.3.4/tcp/-1", Errc::kInvalidValue},
      {"/ip4/1.2.3.4/tcp", Errc::kTruncated},
      {"/ip4/1.2.3.4/carrier-pigeon/1", Errc::kUnknownProtocol},
      {"/onion3/abc:80", Errc::kUnsupportedProtocol},
      {"/ip4/1.2.3.4/tcp/1/ws", Errc::kUnsupportedProtocol},
      {"/ip4//tcp/1", Errc::kTruncated},
      {"/p2p/notapeer", Errc::kInvalidValue},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, c.code) << c.text << ": " << m.error().to_string();
  }
  EXPECT_EQ(Multiaddr::parse("/ip4/1.2.3.4/tcp/1/ws").error().to_string(), "unsupported multiaddr protocol: ws");

  // Text whose binary form is over the binary decoder's cap is refused too,
  // so every parsed address survives to_bytes/from_bytes.
  std::string long_text;
  for (int i = 0; i < 5; ++i) long_text += "/dns6/" + std::string(250, 'a');
  auto too_long = Multiaddr::parse(long_text);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, Errc::kTooLong);
}

TEST(Multiaddr, RefusesBadBytes) {
  const char* cases[] = {
      "04010203",          // ip4 truncated
      "06",                // tcp without port
      "a503",              // p2p without length
      "a50305000102",      // p2p length past end
      "a503020000",        // p2p with an empty identity multihash... not a key
      "ffffffffffffffffffff01",  // code varint too long
      "bd03",              // onion3 (445): recognised, refused
      "8080",              // unknown code with continuation
  };
  for (const char* h : cases) EXPECT_FALSE(Multiaddr::from_bytes(unhex(h))) << h;
  base::Bytes huge(kMaxMultiaddrBytes + 1, 0x04);
  EXPECT_EQ(Multiaddr::from_bytes(huge).error().code, Errc::kTooLong);
}

}  // namespace
}  // namespace p2p
