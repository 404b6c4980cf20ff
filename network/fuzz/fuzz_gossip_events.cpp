// fuzz-deps: velthorne_network velthorne_p2p velthorne_protocol velthorne_base
// Gossip messages on the events topic, through the loop's own handling. The
// first input byte picks the message's signed author (bits 0-1: none, node
// A, node B, node C) and, with bit 2, starts from a full queue; the rest is
// the message. Nodes A and B have records cached (A two models, B one), C
// none; the clock reads a fixed time.
//
// Whatever the message: a record of a node other than its author is never
// added, changed or removed; what is added is a record that verifies, of
// the author, under its own key; the only swarm action is removing the
// author from the routing table; the message is queued exactly when it is
// not JSON, not an object with a string "type", or not an advert or a
// withdrawal, and the queue keeps its cap. What decodes as an advert, a
// withdrawal or a departure re-encodes through the node's own writers to a
// message the loop handles to the same result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>

#include "base/log.hpp"
#include "fuzz/check.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/records.hpp"
#include "network/src/identity/identity.hpp"
#include "network/tests/support/fake_swarm.hpp"

namespace {

namespace el = network::event_loop;

// 2023-11-14T22:13:20Z; seeds carry timestamps around it.
constexpr std::uint64_t kNowSecs = 1'700'000'000;
constexpr std::size_t kQueueCap = 256;

struct Node {
  network::IdentityPtr id;
  explicit Node(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    id = network::identity_from_seed(s);
  }
  std::string libp2p() const { return id->peer_id.to_string(); }
  protocol::PeerRecord record(const std::string& model) const {
    protocol::PeerRecord r;
    r.peer_id = id->velthorne_peer_id;
    r.model_id = model;
    r.host = "127.0.0.1";
    r.port = 4001;
    r.updated_unix_ms = kNowSecs * 1000;
    auto seed = id->seed_array();
    auto s = protocol::sign_peer_record(std::move(r), seed);
    base::secure_zero(seed.data(), seed.size());
    FUZZ_CHECK(s.has_value());
    return *s;
  }
};

struct Fixture {
  Node a{0xA1}, b{0xB2}, c{0xC3};
  p2p::PeerId forwarder = p2p::test::numbered_peer(7, 0x21);
  std::map<std::string, protocol::PeerRecord> cached;
  Fixture() {
    // Log lines are formatted (their fields come from the message) and dropped.
    auto l = base::logger("network.event_loop");
    l->sinks().clear();
    l->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::trace);
    for (auto r : {a.record("llama/8b/int4/abc"), a.record("qwen/7b/int8/def"), b.record("llama/8b/int4/abc")}) {
      cached.emplace(el::known_peer_key(r), r);
    }
  }
  std::optional<p2p::PeerId> author(std::uint8_t pick) const {
    switch (pick & 3) {
      case 1: return a.id->peer_id;
      case 2: return b.id->peer_id;
      case 3: return c.id->peer_id;
      default: return std::nullopt;
    }
  }
};

struct Outcome {
  std::map<std::string, protocol::PeerRecord> known;
  std::vector<el::Action> actions;
  std::vector<p2p::PeerId> removed;  // from the routing table
  bool queued = false;
};

Outcome handle(const Fixture& f, const std::optional<p2p::PeerId>& author, const base::Bytes& data, bool full_queue) {
  network::test::FakeSwarm sw;
  el::EventLoopSettings settings;
  settings.select_seed = 1;
  el::EventLoopCore core(settings, el::CoreInputs{}, sw);
  auto& st = core.state();
  st.known_peers = f.cached;
  if (full_queue) {
    for (std::size_t i = 0; i < kQueueCap; ++i) st.gossip_queue.push_back({"earlier", base::Bytes{std::uint8_t(i)}});
  }
  const std::size_t before = st.gossip_queue.size();
  const el::Now now{p2p::test::t0(), kNowSecs * 1'000'000'000ull};
  core.on_swarm_input(el::in::GossipMessage{author, f.forwarder, data}, now);

  Outcome o;
  o.known = st.known_peers;
  o.actions = sw.actions;
  for (const auto& a : o.actions) {
    if (auto* rm = std::get_if<el::act::KadRemovePeer>(&a)) o.removed.push_back(rm->peer);
  }
  FUZZ_CHECK(st.gossip_queue.size() <= kQueueCap);
  if (st.gossip_queue.size() == before) {
    // Unchanged, or (full) the oldest dropped for this message.
    o.queued = full_queue && st.gossip_queue.front().data != base::Bytes{0};
  } else {
    FUZZ_CHECK(st.gossip_queue.size() == before + 1);
    o.queued = true;
  }
  if (o.queued) {
    FUZZ_CHECK(st.gossip_queue.back().data == data);
    FUZZ_CHECK(st.gossip_queue.back().source == f.forwarder.to_string());
    if (full_queue) FUZZ_CHECK(st.gossip_queue.front().data == base::Bytes{1});
  }
  return o;
}

bool same(const Outcome& x, const Outcome& y) {
  return x.known == y.known && x.actions.size() == y.actions.size() && x.removed == y.removed &&
         x.queued == y.queued;
}

const std::string* string_member(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The message as the node's own writers put what was read from it.
std::optional<std::string> re_encoded(const nlohmann::json& doc, const std::string& type) {
  if (type == "PROVIDER_ANNOUNCE") {
    auto it = doc.find("record");
    if (it == doc.end()) return std::nullopt;
    auto rec = protocol::peer_record_from_json_reader(*it);
    if (!rec) return std::nullopt;
    return el::provider_announce_body(*rec);
  }
  const std::string* pid = string_member(doc, "libp2p_peer_id");
  auto ts = unsigned_member(doc, "timestamp");
  if (!pid || !ts) return std::nullopt;
  if (type == "MODEL_WITHDRAWN") {
    const std::string* model = string_member(doc, "model_id");
    if (!model) return std::nullopt;
    return el::model_withdrawn_body(*pid, *model, *ts);
  }
  if (type == "PEER_DEPARTED") return el::peer_departed_body(*pid, *ts);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const auto author = f.author(data[0]);
  const bool full_queue = (data[0] & 4) != 0;
  const base::Bytes body(data + 1, data + size);

  const Outcome o = handle(f, author, body, full_queue);

  // Believed only from the node it is about.
  const std::string author_text = author ? author->to_string() : std::string();
  for (const auto& [key, rec] : f.cached) {
    if (rec.libp2p_peer_id == author_text) continue;
    auto it = o.known.find(key);
    FUZZ_CHECK(it != o.known.end() && it->second == rec);
  }
  for (const auto& [key, rec] : o.known) {
    auto was = f.cached.find(key);
    if (was != f.cached.end() && was->second == rec) continue;
    FUZZ_CHECK(author && rec.libp2p_peer_id == author_text);
    FUZZ_CHECK(el::known_peer_key(rec) == key);
    FUZZ_CHECK(protocol::verify_peer_record(rec).has_value());
  }
  for (const auto& a : o.actions) {
    auto* rm = std::get_if<el::act::KadRemovePeer>(&a);
    FUZZ_CHECK(rm && author && rm->peer == *author);
  }

  // Consumed or queued by its "type".
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const std::string* type = !doc.is_discarded() && doc.is_object() ? string_member(doc, "type") : nullptr;
  const bool consumed = type && (*type == "PROVIDER_ANNOUNCE" || *type == "MODEL_WITHDRAWN");
  FUZZ_CHECK(o.queued == !consumed);
  if (!type) return 0;

  if (auto again = re_encoded(doc, *type)) {
    const Outcome o2 = handle(f, author, base::to_bytes(*again), full_queue);
    FUZZ_CHECK(same(o, o2));
  }
  return 0;
}
