#pragma once
// A stand-in network for consumer tests: a real NodeHandle (FakeNode) whose
// discovery, registry and forget-discovery commands are answered from tables
// the test fills, and whose proxy forwards are answered by the script of the
// provider they are addressed to. Scripts run on the node's thread.
//
// ModelProvider is a script that behaves as a real provider does: the
// 6-byte ack to a stream open, each poll answered with the frames from the
// consumer's cursor to what its generation has produced so far, the whole
// body to a buffered serve (and to a fetch), and a co-signature with its own
// key to a receipt. Tests wrap it to misbehave.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/src/serve/formats.hpp"
#include "base/bytes.hpp"
#include "network/testing/fake_node.hpp"
#include "p2p/core/keys.hpp"
#include "protocol/src/receipt.hpp"

namespace fakes {

struct Reply {
  base::Bytes bytes;
};
struct Fail {
  std::string text;  // the transport's error text
};
struct Hold {};  // never answered: the caller's deadline ends its wait
using Action = std::variant<Reply, Fail, Hold>;
using PeerScript = std::function<Action(base::BytesView payload)>;
// A peer that answers later, from any thread: `answer` may be called once
// (a Reply or a Fail; never called: the caller's deadline ends its wait).
using AsyncPeerScript = std::function<void(base::Bytes payload, std::function<void(Action)> answer)>;

class ConsumerNet {
 public:
  explicit ConsumerNet(network::IdentityPtr identity);
  ~ConsumerNet();
  ConsumerNet(const ConsumerNet&) = delete;
  ConsumerNet& operator=(const ConsumerNet&) = delete;

  const network::NodeHandle& handle() const { return node_->handle(); }

  // Unset models discover (and query) to the empty list.
  void discovery(const std::string& model, network::CandidatesResult r);
  void registry(const std::string& model, network::CandidatesResult r);
  // Forwards to an unknown peer fail with "no route to {peer}".
  void peer(const std::string& libp2p_peer_id, PeerScript script);
  void peer_async(const std::string& libp2p_peer_id, AsyncPeerScript script);

  int discover_calls(const std::string& model) const;
  int registry_calls(const std::string& model) const;
  int forget_calls(const std::string& model) const;
  // Every payload forwarded to `peer`, in arrival order.
  std::vector<base::Bytes> requests(const std::string& peer) const;
  // Their kind bytes.
  std::vector<std::uint8_t> kinds(const std::string& peer) const;

 private:
  void serve(network::SwarmCommand c);

  mutable std::mutex mu_;
  std::map<std::string, network::CandidatesResult> discovery_, registry_;
  std::map<std::string, int> discover_calls_, registry_calls_, forget_calls_;
  std::map<std::string, PeerScript> scripts_;
  std::map<std::string, AsyncPeerScript> async_scripts_;
  std::map<std::string, std::vector<base::Bytes>> requests_;
  std::vector<network::Reply<network::BytesResult>> held_;  // answered never
  std::unique_ptr<network::testing::FakeNode> node_;  // last: its thread calls serve()
};

// Frames and replies as a provider writes them.
base::Bytes text_frame(const std::string& text);
base::Bytes done_frame(std::uint64_t tokens, std::uint64_t provider_serve_ns = 0);
base::Bytes error_frame(const std::string& text);
base::Bytes tool_calls_frame(const std::vector<agent::ToolCall>& calls);
base::Bytes body_of(const std::vector<base::Bytes>& frames);
base::Bytes chunks_reply(std::uint32_t next_index, bool done, const std::vector<base::Bytes>& frames);

// The kind byte of a payload, 0 for an empty one.
std::uint8_t kind_of(base::BytesView payload);

// A streaming provider from two rules: the answer to the open, and the
// answer to each poll given the consumer's cursor and the poll's number
// (1-based). Anything else is "unsupported method".
PeerScript stream_peer(Action open, std::function<Action(std::uint32_t cursor, int nth)> on_poll);

class ModelProvider {
 public:
  // `frames`: everything its generation produces, in order. `seed` fixes
  // its key (to match a card signed with the same seed); default: random.
  explicit ModelProvider(std::vector<base::Bytes> frames,
                         std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt);

  PeerScript script() const;
  std::string public_key_hex() const;
  const p2p::Ed25519KeyPair& key() const;

  // How many frames have been produced (all, unless limited). Thread-safe.
  void produce_up_to(std::size_t n);
  // From now on every poll first produces `n` more frames (a generation that
  // keeps pace with the polls); starts from none produced.
  void produce_on_poll(std::size_t n);
  // Blocks until the consumer has polled for at least `index` (its cursor).
  bool wait_cursor(std::uint32_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The receipts it co-signed or refused, as it decoded them.
  std::vector<protocol::Receipt> receipts() const;
  // Replaces the answer to a receipt (nothing: co-sign as usual).
  void on_receipt(std::function<std::optional<Action>(const protocol::Receipt&, int nth)> rule);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
