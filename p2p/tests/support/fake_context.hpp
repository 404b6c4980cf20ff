#pragma once
// A swarm Context without a swarm, for driving behaviours directly in a
// test: counts wake-ups and answers with fixed addresses and protocols.
#include <vector>

#include "p2p/swarm/behaviour.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::test {

class FakeContext : public swarm::Context {
 public:
  explicit FakeContext(boost::asio::any_io_executor ex) : ex_(ex) {}
  boost::asio::any_io_executor executor() const override { return ex_; }
  void wake() override { ++wakes; }
  const PeerId& local_peer() const override { return local; }
  std::vector<Multiaddr> listen_addresses() const override { return listen; }
  std::vector<std::string> supported_protocols() const override { return protocols; }

  PeerId local = numbered_peer(1);
  std::vector<Multiaddr> listen;
  std::vector<std::string> protocols;
  int wakes = 0;

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace p2p::test
