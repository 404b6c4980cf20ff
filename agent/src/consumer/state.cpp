/*
 * Builds the state that consumer requests share and guards the set of peers limited to buffered
 * answers. Construction moves the configuration in, then fills reputation and credit from the
 * store if there is one; a failed read costs only its own table, and the state is still returned.
 */
#include "agent/src/consumer/state.hpp"

#include "base/log.hpp"

namespace agent::consumer {

bool BufferedOnlySet::contains(std::string_view libp2p_peer_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_.find(libp2p_peer_id) != peers_.end();
}

void BufferedOnlySet::insert(std::string libp2p_peer_id) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_.insert(std::move(libp2p_peer_id));
}

std::shared_ptr<SwarmCredentials> swarm_credentials_new(std::filesystem::path dir) {
  return std::make_shared<SwarmCredentials>(std::move(dir));
}

std::shared_ptr<ConsumerState> consumer_state_new(ConsumerConfig config) {
  auto state = std::make_shared<ConsumerState>(std::move(config.node), config.store);
  state->self_provider = std::move(config.self_provider);
  state->metrics = std::move(config.metrics);
  if (config.cards_file) state->cards = std::make_shared<CardsFileCache>(std::move(*config.cards_file));
  state->swarm_credentials = std::move(config.swarm_credentials);
  // Without a store there is nothing to reload, so both tables stay as constructed.
  if (!state->store) return state;

  auto log = base::logger("velthorne_agent::gateway");
  if (auto rep = protocol::store_load_reputation(*state->store)) {
    state->reputation.rehydrate(rep->reputation);
  } else {
    log->warn("could not rehydrate reputation from store; starting fresh error=\"{}\"", rep.error().to_string());
  }
  // Loading into a local map keeps a failed read from leaving partial ledgers in the table, and
  // the lock then covers just the move, not the store read.
  std::map<std::string, protocol::CreditLedger> credits;
  if (auto loaded = protocol::store_load_credits(*state->store, credits)) {
    std::lock_guard<std::mutex> lock(state->credit.mu);
    state->credit.ledgers = std::move(credits);
  } else {
    log->warn("could not rehydrate credit from store; starting fresh error=\"{}\"", loaded.error().to_string());
  }
  return state;
}

}  // namespace agent::consumer
