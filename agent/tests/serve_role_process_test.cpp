// `velthorne-agent serve` as a process with its real node, inside a network
// namespace with only loopback: a chat for a model that no provider serves
// goes through the consumer (discovery, the registry fallback, the second
// lookup after every candidate failed) and ends as the no-provider answer.
// Without root the test skips.
#include <gtest/gtest.h>

#include <regex>

#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/process.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"
#include "network/tests/netns.hpp"

#ifndef VELTHORNE_AGENT_BIN
#error "VELTHORNE_AGENT_BIN must name the program under test"
#endif

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

TEST(ServeRole, AModelNobodyServesIsTheNoProviderAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  network::test::Netns ns("serve");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.run("link set lo up"));
  ASSERT_TRUE(ns.run("link set lo multicast on"));
  ASSERT_TRUE(ns.run("route add 224.0.0.0/4 dev lo"));
  ASSERT_TRUE(ns.enter());  // the child starts inside it

  fakes::TempDir home("serve-proc");
  fakes::ChildProcess serve(VELTHORNE_AGENT_BIN,
                            {"--identity", (home.path / "id.key").string(), "--listen", "/ip4/127.0.0.1/tcp/0",
                             "serve", "--bind", "127.0.0.1:0"},
                            {{"HOME", home.path.string()}, {"VELTHORNE_API_KEY", ""}, {"VELTHORNE_LOG", "debug"}});
  ASSERT_TRUE(serve.started());
  auto up = serve.wait_line(std::regex(R"(velthorne-agent: gateway listening on http://127\.0\.0\.1:(\d+) \(auth: open\))"),
                            20s);
  ASSERT_TRUE(up) << "serve did not come up";
  const auto port = static_cast<std::uint16_t>(std::stoi((*up)[1].str()));

  const std::string body = R"({"model":"nobody/1b/q4","messages":[{"role":"user","content":"hi"}]})";
  fakes::RawTcp c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  // Each pass may wait for the node's own backstop on a lookup it cannot
  // complete (30 s), and there are two passes.
  const auto reply = c.read_all(100s);
  std::string log;
  for (const auto& l : serve.lines()) log += l + "\n";
  ASSERT_TRUE(reply.closed) << reply.bytes << "\n" << log;
  EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 503", 0), 0u) << reply.bytes;
  EXPECT_NE(reply.bytes.find(R"("type":"no_provider")"), std::string::npos) << reply.bytes;
  EXPECT_NE(reply.bytes.find("no provider for model 'nobody/1b/q4'"), std::string::npos) << reply.bytes;
}

}  // namespace
