#pragma once
// ConsumerState: what every request of the consumer shares with the others
// and with the gateway, for the gateway's life: the node, the providers
// found unable to stream, the reputation and credit tables, the optional
// ledger store and process metrics, and the two file caches (cards file,
// swarm credentials).
//
// Thread-safety: shared by reference counting between the gateway and every
// running request, receipt exchange and audit. Each table has its own mutex,
// held only for one lookup or update; no two are held together and none is
// held across a node exchange or a store write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/consumer/reputation.hpp"
#include "agent/src/provider/swarm_auth.hpp"
#include "agent/src/swarms/store.hpp"
#include "network/src/handle/handle.hpp"
#include "protocol/src/card.hpp"
#include "protocol/src/credential.hpp"
#include "protocol/src/credit.hpp"
#include "protocol/src/store.hpp"

namespace agent::metrics {
class AgentMetrics;
}

namespace agent::consumer {

// Providers whose answer to a stream open was no stream reply: every later
// attempt to them takes the buffered path. Keyed by libp2p peer id; only grows.
class BufferedOnlySet {
 public:
  bool contains(std::string_view libp2p_peer_id) const;
  void insert(std::string libp2p_peer_id);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> peers_;  // guarded by mu_
};

// Credit earned by each provider through verified receipts, keyed by the
// provider's libp2p peer id; per-model amounts inside each ledger.
struct CreditTable {
  mutable std::mutex mu;
  std::map<std::string, protocol::CreditLedger> ledgers;  // guarded by mu
};

// The gateway's cards file and the verified cards last parsed from it. The
// file is read on every request and parsed again only when its text changed.
struct CardsFileCache {
  explicit CardsFileCache(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;
  std::mutex mu;
  std::vector<protocol::Card> cards;  // guarded by mu
  std::optional<std::string> text;    // guarded by mu; absent until the first parse
};

// The swarm-credentials handle: the swarms directory and the membership
// credentials held in its records, rebuilt whenever the listing of record
// files (stem, size, modification time) changes.
struct SwarmCredentials {
  explicit SwarmCredentials(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;
  std::mutex mu;  // guards both members, so credentials always match listing
  std::vector<protocol::MembershipCredential> credentials;
  std::vector<swarms::MemberRecord> members;  // enrolled in the swarms this user owns, revocations left out
  std::optional<std::vector<provider::DirFile>> listing;  // absent until the first lookup
};

// A new handle for `dir`; reads nothing (the first lookup does).
std::shared_ptr<SwarmCredentials> swarm_credentials_new(std::filesystem::path dir);

struct ConsumerState {
  ConsumerState(network::NodeHandle node_handle, std::optional<protocol::Store> ledger_store)
      : node(std::move(node_handle)), reputation(ledger_store), store(std::move(ledger_store)) {}

  network::NodeHandle node;                   // handle, own libp2p peer id, node identity
  std::optional<std::string> self_provider;   // libp2p peer id of this machine's own provider
  BufferedOnlySet buffered_only;
  ReputationTable reputation;
  CreditTable credit;
  std::optional<protocol::Store> store;       // the gateway's ledger database, if any
  std::shared_ptr<metrics::AgentMetrics> metrics;          // may be null
  std::shared_ptr<CardsFileCache> cards;                   // null without a cards file
  std::shared_ptr<SwarmCredentials> swarm_credentials;     // null without a swarms directory
};

struct ConsumerConfig {
  network::NodeHandle node;
  std::optional<protocol::Store> store;
  std::shared_ptr<metrics::AgentMetrics> metrics;
  std::optional<std::string> self_provider;
  std::optional<std::filesystem::path> cards_file;
  std::shared_ptr<SwarmCredentials> swarm_credentials;
};

// The state the gateway builds at start: reputation and credit filled from
// the store's tables when a store is given (a failed read logs "could not
// rehydrate reputation from store; starting fresh" or "could not rehydrate
// credit from store; starting fresh" and starts that table empty). Blocks
// for the two reads; call it before serving.
std::shared_ptr<ConsumerState> consumer_state_new(ConsumerConfig config);

}  // namespace agent::consumer
