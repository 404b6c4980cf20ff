/*
 * Collects the providers of a model from discovery, the registry and pinned cards, and answers
 * which providers and credentials the user holds locally. The two file sources are cached: each
 * lookup first refreshes its cache, which parses again only on a change, and then filters the
 * cached entries by the caller's time. That second check matters because an entry can expire while
 * its file stays the same. gather_candidates sends the card file work to the blocking pool and
 * merges the result on the request's coroutine.
 */
#include "agent/src/consumer/gather.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/src/gateway/card_candidates.hpp"
#include "agent/src/swarms/store.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "protocol/src/conventions.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {


// Nothing is returned when the file cannot be opened or a read fails; an empty file gives an empty
// string. Binary mode keeps the bytes as stored, so comparing two reads compares the real
// contents.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<protocol::Card> parse_cards_text(std::string_view text, std::uint64_t now_ms) {
  const std::string_view trimmed = protocol::trim_unicode(text);
  if (trimmed.empty()) return {};
  // With exceptions off, malformed JSON yields a discarded value, which is no array either, so the
  // check below covers broken text and a wrong top-level type alike.
  nlohmann::json doc = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) {
    log()->warn("cards file is not a JSON array of cards; no pinned providers from it");
    return {};
  }
  std::vector<protocol::Card> kept;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto card = protocol::card_from_json_value(doc[i]);
    if (!card) {
      log()->warn("skipping unreadable card in cards file index={} error=\"{}\"", i,
                  card.error().to_string_with_path());
      continue;
    }
    auto verified = protocol::verify_card(*card, now_ms);
    if (!verified) {
      log()->warn("skipping card that does not verify index={} model={} error=\"{}\"", i, card->model_id,
                  verified.error().to_string());
      continue;
    }
    kept.push_back(std::move(*card));
  }
  return kept;
}

namespace {

// Reads the cards file and parses it again when its text changed.
void refresh_cards(CardsFileCache& cache, std::uint64_t now_ms) {
  // The file is read before the mutex is taken, so a slow disk does not hold up other users of the
  // cache.
  auto text = read_text_file(cache.path);
  // Unusable text counts as empty, which differs from the cached text and so clears the cards kept
  // from an earlier read.
  if (!text || !base::utf8::valid(*text)) text = std::string();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (!cache.text || *cache.text != *text) {
    cache.cards = parse_cards_text(*text, now_ms);
    cache.text = std::move(*text);
  }
}

// Rebuilds the credentials and the enrolled members from the record files
// when their listing changed. Called with handle.mu held.
void refresh_swarms_locked(SwarmCredentials& handle) {
  auto listing = provider::list_files_by_extension(handle.path);
  // The first call has no listing and therefore reads the records; later calls return here as long
  // as the listing compares equal.
  if (handle.listing && *handle.listing == listing) return;
  std::vector<protocol::MembershipCredential> creds;
  std::vector<swarms::MemberRecord> members;
  for (const auto& f : listing) {
    const auto file = handle.path / (f.stem + ".json");
    auto text = read_text_file(file);
    if (!text) continue;
    auto record = swarms::swarm_record_from_json(*text);
    if (!record) {
      log()->warn("skipping unreadable swarm record file={} error=\"{}\"", file.string(), record.error().to_string());
      continue;
    }
    if (record->role == swarms::SwarmRole::Owner) {
      for (const auto& m : record->members) {
        // Both sides are lowered before comparing, so a revoked key written "AB12" still excludes
        // a member listed as "ab12".
        const auto key = swarms::lower_ascii(m.member_public_key);
        const bool revoked = std::any_of(record->revoked.begin(), record->revoked.end(),
                                         [&](const std::string& r) { return swarms::lower_ascii(r) == key; });
        if (!revoked) members.push_back(m);
      }
    }
    // Members were collected above this check, so an owner's record without a credential still
    // contributes the members it enrolled.
    if (!record->credential) {
      log()->debug("swarm record holds no membership credential file={}", file.string());
      continue;
    }
    creds.push_back(*record->credential);
  }
  // The new lists are built aside and replace the old ones together with the listing. If reading
  // throws before this point, the old listing stays too, and the next call tries again.
  handle.credentials = std::move(creds);
  handle.members = std::move(members);
  handle.listing = std::move(listing);
}

}  // namespace

std::vector<ProviderCandidate> card_candidates(CardsFileCache& cache, std::string_view model, std::uint64_t now_ms) {
  // refresh_cards takes and releases the cache mutex itself. It must run before the lock below,
  // since std::mutex is not recursive and locking it twice on one thread would hang.
  refresh_cards(cache, now_ms);
  std::vector<ProviderCandidate> out;
  std::lock_guard<std::mutex> lock(cache.mu);
  for (const auto& card : cache.cards) {
    if (!gateway::card_is_current(model, now_ms, card)) continue;
    out.push_back(gateway::candidate_from_card(card));
    // Without the key no receipt would follow the provider's answer.
    out.back().public_key = card.public_key;
  }
  return out;
}

std::optional<protocol::MembershipCredential> lookup_credential(SwarmCredentials& handle,
                                                                std::string_view swarm_public_key,
                                                                std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(handle.mu);
  refresh_swarms_locked(handle);
  for (const auto& c : handle.credentials) {
    // The expiry moment itself no longer counts: a credential with expires_at 1000 is returned at
    // 999 but not at 1000.
    if (c.swarm_public_key == swarm_public_key && c.expires_at > now_ms) return c;
  }
  return std::nullopt;
}

std::set<std::string> chosen_providers(ConsumerState& state, std::uint64_t now_ms) {
  std::set<std::string> out;
  if (state.cards) {
    refresh_cards(*state.cards, now_ms);
    // This lock ends with its block, before the swarm mutex is taken, so the two are never held
    // together and no lock order is needed.
    std::lock_guard<std::mutex> lock(state.cards->mu);
    for (const auto& card : state.cards->cards) {
      if (now_ms >= card.expires_at) continue;
      // Both ids go into the set, so a provider is found by whichever one the caller has. Swarm
      // members below add only their peer id.
      out.insert(card.libp2p_peer_id);
      out.insert(card.velthorne_peer_id);
    }
  }
  if (state.swarm_credentials) {
    std::lock_guard<std::mutex> lock(state.swarm_credentials->mu);
    refresh_swarms_locked(*state.swarm_credentials);
    for (const auto& m : state.swarm_credentials->members) {
      if (now_ms < m.expires_at) out.insert(m.member_velthorne_peer_id);
    }
  }
  // A record with a blank id would have put an empty string into the set, and then a provider
  // without an id would look chosen.
  out.erase(std::string());
  return out;
}

boost::asio::awaitable<base::Result<std::vector<ProviderCandidate>, std::string>> gather_candidates(
    ConsumerState& state, ConsumerRuntime& runtime, std::string model, std::uint64_t start_ms) {
  auto ex = co_await boost::asio::this_coro::executor;
  log()->debug("discover model={}", model);
  auto found = co_await network::async_node_discover_providers(state.node.commands, ex, model);
  // A failed discovery ends the gathering here; the registry and the cards are consulted only
  // after a discovery that succeeded, even if it found nobody.
  if (!found) co_return base::err(std::move(found).error());
  std::vector<ProviderCandidate> candidates = std::move(*found);

  if (candidates.empty()) {
    auto reg = co_await network::async_node_query_registry(state.node.commands, ex, model);
    if (!reg) {
      // A registry error is only logged: the list stays empty and the pinned cards can still fill
      // it.
      log()->debug("C7: registry query failed (best-effort) model={} error=\"{}\"", model, reg.error());
    } else if (!reg->empty()) {
      log()->info("C7: bootstrap registry supplied providers passive discovery missed model={} n={}", model,
                  reg->size());
      candidates = std::move(*reg);
    }
  }

  if (state.cards) {
    auto cache = state.cards;
    // The job holds its own shared_ptr to the cache, while model is captured by reference because
    // it lives in this coroutine's frame, which stays suspended until the job is done.
    auto read_cards = [cache, &model, start_ms] { return card_candidates(*cache, model, start_ms); };
    auto pinned = co_await run_blocking(runtime, std::move(read_cards));
    if (!pinned.empty()) {
      std::set<std::string_view> known;
      for (const auto& c : candidates) known.insert(c.libp2p_peer_id);
      // The set holds views into the strings of candidates. New entries are gathered apart and
      // appended after the last lookup, because growing candidates earlier could move those
      // strings and leave the views dangling.
      std::vector<ProviderCandidate> added;
      for (auto& c : pinned) {
        if (known.count(c.libp2p_peer_id) == 0) added.push_back(std::move(c));
      }
      if (!added.empty()) {
        log()->info("M2: added card-pinned providers model={} n={}", model, added.size());
        for (auto& c : added) candidates.push_back(std::move(c));
      }
    }
  }
  co_return candidates;
}

}  // namespace agent::consumer
