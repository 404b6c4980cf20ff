// routing_cache.json: what the reader accepts, skips and refuses (including
// hostile files), and that a saved table reads back the same.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "network/src/routing_cache/routing_cache.hpp"
#include "network/tests/support/fake_swarm.hpp"
#include "network/tests/support/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace rc = network::routing_cache;
namespace fs = std::filesystem;
using network::test::ma;

// These four are initialized at run time in the order they are written, so the text forms must
// stay below the ids they are made from.
const p2p::PeerId kA = p2p::test::numbered_peer(1);
const p2p::PeerId kB = p2p::test::numbered_peer(2);
const std::string kAs = kA.to_string();
const std::string kBs = kB.to_string();

// The process id keeps test processes running side by side apart, and the object's address keeps
// two live instances in one process apart. The directory and everything in it go when the object
// leaves scope.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vel-rc-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode keeps the bytes as given, and the stream is flushed and closed on return, so a load
// right after the call sees the whole text. An existing file is replaced.
void write(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

TEST(RoutingCacheReader, Documents) {
  struct Case {
    std::string name;
    std::string text;
    // Counts (peer, address) pairs, not nodes: node_a is one node with two addresses and so counts
    // 2.
    std::size_t pairs;
    const char* log;  // the warning it gives, if any
  };
  const std::string node_a = R"({"peer_id":")" + kAs + R"(","addrs":["/ip4/10.0.0.1/tcp/4001","/ip4/10.0.0.1/udp/4001/quic-v1"]})";
  // A document that fails to parse gives nothing, even when good nodes came first: "trailing text"
  // expects 0, not the 2 pairs of node_a. A bad peer id or address costs only its own node or
  // address. 4294967296 is one past the largest 32-bit value, so it is a parse failure, while 2
  // reads as a number and gives the version mismatch.
  const Case cases[] = {
      {"valid", R"({"version":1,"nodes":[)" + node_a + "]}", 2, nullptr},
      {"members in any order, others ignored",
       R"({"comment":"x","nodes":[{"addrs":["/ip4/10.0.0.2/tcp/1"],"peer_id":")" + kBs + R"(","extra":[1,2]}],"version":1})", 1,
       nullptr},
      {"trailing white space", R"({"version":1,"nodes":[)" + node_a + "]}  \n\t\n", 2, nullptr},
      {"trailing text", R"({"version":1,"nodes":[)" + node_a + "]}x", 0, "routing_cache: parse failed; ignoring cache"},
      {"broken json", R"({"version":1,"nodes":[)", 0, "routing_cache: parse failed; ignoring cache"},
      {"empty file", "", 0, "routing_cache: parse failed; ignoring cache"},
      {"missing nodes", R"({"version":1})", 0, "routing_cache: parse failed; ignoring cache"},
      {"missing version", R"({"nodes":[]})", 0, "routing_cache: parse failed; ignoring cache"},
      {"version as text", R"({"version":"1","nodes":[]})", 0, "routing_cache: parse failed; ignoring cache"},
      {"version beyond u32", R"({"version":4294967296,"nodes":[]})", 0, "routing_cache: parse failed; ignoring cache"},
      {"nodes not an array", R"({"version":1,"nodes":{}})", 0, "routing_cache: parse failed; ignoring cache"},
      {"version 2", R"({"version":2,"nodes":[)" + node_a + "]}", 0, "routing_cache: version mismatch; ignoring cache"},
      {"circuit addresses skipped",
       R"({"version":1,"nodes":[{"peer_id":")" + kAs + R"(","addrs":["/ip4/1.2.3.4/tcp/1/p2p/)" + kBs +
           R"(/p2p-circuit","/ip4/10.0.0.1/tcp/4001"]}]})",
       1, nullptr},
      {"bad peer id skips the node", R"({"version":1,"nodes":[{"peer_id":"nope","addrs":["/ip4/1.1.1.1/tcp/1"]},)" + node_a + "]}",
       2, nullptr},
      {"bad address skips the address",
       R"({"version":1,"nodes":[{"peer_id":")" + kAs + R"(","addrs":["/ip4/999.1.1.1/tcp/1","/ip4/10.0.0.1/tcp/4001"]}]})", 1,
       nullptr},
      {"deep nesting in an unknown member is skipped",
       R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"version":1,"nodes":[]})", 0, nullptr},
      {"deep nesting refused", R"({"version":1,"nodes":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 0,
       "routing_cache: parse failed; ignoring cache"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, made before the parse, so that a warning from an earlier row
    // cannot satisfy this one.
    network::test::LogCapture logs("network.routing_cache");
    const auto got = rc::parse_routing_cache(c.text, "routing_cache.json");
    EXPECT_EQ(got.size(), c.pairs) << c.name;
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.name;
    } else {
      // The capture lowers the logger to trace, so debug and info lines show up here too; they are
      // allowed, and only warn and above fail the row.
      for (const auto& l : logs.lines()) EXPECT_LT(l.level, spdlog::level::warn) << c.name << ": " << l.text;
    }
  }
}

// Pairs come out in document order, not sorted by peer: kB is listed first and stays first. A node
// with several addresses becomes consecutive pairs that repeat its peer id.
TEST(RoutingCacheReader, OrderAndValues) {
  const std::string text = R"({"version":1,"nodes":[{"peer_id":")" + kBs + R"(","addrs":["/ip4/10.0.0.2/tcp/2"]},{"peer_id":")" +
                           kAs + R"(","addrs":["/ip4/10.0.0.1/tcp/1","/ip6/::1/tcp/1"]}]})";
  const auto got = rc::parse_routing_cache(text, "x");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (rc::CachedPair{kB, ma("/ip4/10.0.0.2/tcp/2")}));
  EXPECT_EQ(got[1], (rc::CachedPair{kA, ma("/ip4/10.0.0.1/tcp/1")}));
  EXPECT_EQ(got[2], (rc::CachedPair{kA, ma("/ip6/::1/tcp/1")}));
}

TEST(RoutingCacheReader, HostileSizesAreBounded) {
  TempDir dir;
  network::test::LogCapture logs("network.routing_cache");
  // Far more addresses than a routing table can hold.
  std::string text = R"({"version":1,"nodes":[{"peer_id":")" + kAs + R"(","addrs":[)";
  // Dividing by 250 keeps both octets in range and every address distinct: i = 19999 gives
  // 10.0.79.249.
  for (int i = 0; i < 20000; ++i) text += std::string(i ? "," : "") + "\"/ip4/10.0." + std::to_string(i / 250) + "." +
                                          std::to_string(i % 250) + "/tcp/1\"";
  text += "]}]}";
  // The text stays near half a megabyte, well below 1 << 22 (4194304) bytes, so the bound of 5120
  // pairs is the one that takes effect.
  const auto limited = rc::parse_routing_cache(text, "x", rc::ReadLimits{1 << 22, 5120});
  EXPECT_EQ(limited.size(), 5120u);
  // One warning for the whole document, although 14880 addresses are left over.
  EXPECT_EQ(logs.count("routing_cache: more addresses than a routing table holds"), 1u);

  // A file larger than the size limit is not read at all.
  const auto big = dir.path / "routing_cache.json";
  write(big, text);
  EXPECT_TRUE(rc::load_routing_cache(big, rc::ReadLimits{1024, 5120}).empty());
  EXPECT_TRUE(logs.has("routing_cache: read failed; cold-starting routing table"));
}

TEST(RoutingCacheFile, MissingUnreadableAndRoundTrip) {
  TempDir dir;
  const auto path = dir.path / "routing_cache.json";
  {
    network::test::LogCapture logs("network.routing_cache");
    EXPECT_TRUE(rc::load_routing_cache(path).empty());
    // Must come before the directory is loaded below, since that load logs into the same capture.
    EXPECT_TRUE(logs.lines().empty());  // a missing file is a silent cold start
    // A directory exists but cannot be read as a file, and this holds for root too, whom
    // permission bits would not stop.
    fs::create_directory(dir.path / "dir.json");
    EXPECT_TRUE(rc::load_routing_cache(dir.path / "dir.json").empty());
    EXPECT_TRUE(logs.has("routing_cache: read failed; cold-starting routing table"));
  }
  const std::vector<rc::RoutingContact> table = {
      {kA, {ma("/ip4/10.0.0.1/tcp/4001"), ma("/ip4/1.2.3.4/tcp/1/p2p/" + kBs + "/p2p-circuit"), ma("/ip6/::1/udp/4001/quic-v1")}},
      {kB, {ma("/ip4/1.2.3.4/tcp/1/p2p/" + kAs + "/p2p-circuit")}},  // only relayed: not written
  };
  ASSERT_TRUE(rc::save_routing_cache(table, path));
  // A successful save leaves nothing behind under the temporary name, which is the full file name
  // with ".tmp" appended.
  EXPECT_FALSE(fs::exists(rc::temp_path_for(path)));
  EXPECT_EQ(rc::temp_path_for(path).filename(), "routing_cache.json.tmp");
  std::ifstream f(path);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  // Compares the exact bytes: two-space indents, no newline at the end, the relayed address of kA
  // gone and no entry for kB at all.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"nodes\": [\n    {\n      \"peer_id\": \"" + kAs +
                      "\",\n      \"addrs\": [\n        \"/ip4/10.0.0.1/tcp/4001\",\n        \"/ip6/::1/udp/4001/quic-v1\"\n"
                      "      ]\n    }\n  ]\n}");
  const auto back = rc::load_routing_cache(path);
  // Four addresses went in and two were relayed, so two pairs come back, both of kA and in their
  // saved order.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].second, ma("/ip4/10.0.0.1/tcp/4001"));
  EXPECT_EQ(back[1].second, ma("/ip6/::1/udp/4001/quic-v1"));
  // With no nodes the array closes on the same line.
  EXPECT_EQ(rc::encode_routing_cache({}), "{\n  \"version\": 1,\n  \"nodes\": []\n}");

  // An unwritable place fails with the step and the path in the text.
  auto r = rc::save_routing_cache(table, dir.path / "no" / "such" / "routing_cache.json");
  // Saving does not create missing parent directories, and the error names the temporary file
  // rather than the final one.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("routing_cache.json.tmp"), std::string::npos) << r.error();
}

}  // namespace
