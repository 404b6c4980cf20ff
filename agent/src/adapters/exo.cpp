/*
 * Lists the models the cluster can serve now and chats with them. read_state first parses /state
 * into maps and only then matches instances with runners, so the order of those two sections in
 * the JSON does not matter. chat does not consult that state: it sends the request and retries
 * when the error text suggests that the model is not placed yet.
 */
#include "agent/src/adapters/exo.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapters/openai_compat.hpp"
#include "agent/src/adapters/text_util.hpp"
#include "base/log.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

namespace exo {
namespace {

// An object read as a map; a repeated key keeps its last value.
template <typename F>
St read_map(Reader& r, F&& entry) {
  // The kind is checked first so that another type is reported as a type error. `entry` must
  // consume exactly one value, since the loop goes straight on to the next key.
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k != json::Kind::kObject) return base::err(r.invalid_type("a map"));
  if (auto s = r.begin_object(); !s) return s;
  std::string key;
  for (;;) {
    auto step = r.next_key(key);
    if (!step) return base::err(std::move(step).error());
    if (*step == json::KeyStep::kEnd) return {};
    if (*step == json::KeyStep::kOtherKey) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    // While entry runs, the key is on the reader's path; after an error it is left there and the
    // read is abandoned.
    r.push_key(key);
    if (auto s = entry(r, key); !s) return s;
    r.pop_path();
  }
}

struct Shards {
  std::string model_id;
  std::set<std::string> runners;
};
// Without shards when the assignment is missing or null; read_state passes over such an instance.
struct Instance {
  std::optional<Shards> shards;
};
// Instances are keyed by id and then by variant name, because the JSON wraps each one in an object
// whose key is the variant.
struct State {
  std::map<std::string, std::map<std::string, Instance>> instances;
  std::map<std::string, std::set<std::string>> runners;  // id → status names
};

St read_shards(Reader& r, Shards& out) {
  static const StructSpec<Shards> spec{
      "ShardAssignments",
      {{"modelId", Presence::kOptional, [](Reader& r, Shards& s) { return json::read_string(r, s.model_id); }},
       {"runnerToShard", Presence::kOptional, [](Reader& r, Shards& s) {
          s.runners.clear();
          return read_map(r, [&](Reader& r, const std::string& id) {
            // Only the runner's id matters here; its shard description is skipped.
            s.runners.insert(id);
            return r.skip();
          });
        }}}};
  return json::read_struct(r, spec, out);
}

St read_instance(Reader& r, Instance& out) {
  static const StructSpec<Instance> spec{
      "Instance", {{"shardAssignments", Presence::kOptional,
                    [](Reader& r, Instance& i) { return json::read_opt(r, i.shards, read_shards); }}}};
  return json::read_struct(r, spec, out);
}

St read_state_struct(Reader& r, State& out) {
  static const StructSpec<State> spec{
      "State",
      {{"instances", Presence::kOptional,
        [](Reader& r, State& s) {
          s.instances.clear();
          return read_map(r, [&](Reader& r, const std::string& id) {
            auto& variants = s.instances[id];
            // For a repeated id, operator[] returns the earlier map, so it is emptied to let the
            // last value win.
            variants.clear();
            return read_map(r, [&](Reader& r, const std::string& variant) {
              Instance inst;
              if (auto st = read_instance(r, inst); !st) return st;
              variants[variant] = std::move(inst);
              return St{};
            });
          });
        }},
       {"runners", Presence::kOptional, [](Reader& r, State& s) {
          s.runners.clear();
          return read_map(r, [&](Reader& r, const std::string& id) {
            auto& statuses = s.runners[id];
            statuses.clear();
            // The status is a key, not a value: {"r1": {"RunnerReady": {}}} is stored as r1 with
            // the set {RunnerReady}.
            return read_map(r, [&](Reader& r, const std::string& status) {
              statuses.insert(status);
              return r.skip();
            });
          });
        }}}};
  return json::read_struct(r, spec, out);
}

}  // namespace

json::Res<StateSummary> read_state(std::string_view text) {
  State state;
  auto s = json::parse_json(text, [&](Reader& r) { return read_state_struct(r, state); });
  if (!s) return base::err(std::move(s).error());
  StateSummary out;
  // Counts instance ids whether ready or not, which lets list_models tell an idle cluster from one
  // that is still loading.
  out.instances = state.instances.size();
  std::set<std::string> seen;
  // Maps iterate by key, so the models come out in order of instance id and variant, not in
  // document order.
  for (const auto& [id, variants] : state.instances) {
    for (const auto& [variant, inst] : variants) {
      if (!inst.shards) continue;
      const Shards& sh = *inst.shards;
      // The test for no runners is needed because all_of is true for an empty range and would call
      // such an instance ready.
      if (trim_unicode(sh.model_id).empty() || sh.runners.empty()) continue;
      // A runner missing from the runners section counts as not ready. With r1 ready and r2
      // absent, the model is not listed.
      bool ready = std::all_of(sh.runners.begin(), sh.runners.end(), [&](const std::string& runner) {
        auto it = state.runners.find(runner);
        return it != state.runners.end() && (it->second.count("RunnerReady") || it->second.count("RunnerRunning"));
      });
      // `ready` is tested first, so an instance that is not ready does not mark its model as seen
      // and hide a later ready one.
      if (ready && seen.insert(sh.model_id).second) out.serveable.push_back(sh.model_id);
    }
  }
  return out;
}

}  // namespace exo

EngineResult<std::vector<EngineModel>> ExoAdapter::list_models() const {
  auto body = VEL_TRY(http_get_text(client_, base_url_ + "/state"));
  auto state = exo::read_state(body);
  if (!state) return base::err(EngineError::parse(state.error().to_string()));
  if (state->serveable.empty() && state->instances > 0) {
    base::logger("agent.exo")
        ->debug("exo: /state has instances but none are serveable (no placed instance has all runners RunnerReady) "
                "instances={}",
                state->instances);
  }
  std::vector<EngineModel> out;
  for (auto& id : state->serveable) {
    EngineModel m;
    m.name = std::move(id);
    out.push_back(std::move(m));
  }
  return out;
}

EngineResult<ChatOutcome> ExoAdapter::chat(const EngineRequest& request, const OnChunk& on_chunk) const {
  const std::string url = base_url_ + "/v1/chat/completions";
  // Attempts run from 0 to 3: at most four requests with three pauses between them, 4.5 s of
  // waiting at the default pause.
  for (int attempt = 0;; ++attempt) {
    bool delivered = false;
    auto res = openai_chat_stream(client_, url, request, [&](std::string_view piece) {
      delivered = true;
      on_chunk(piece);
    });
    if (res) return res;
    // Lowered because the words below are lower case; they are looked for anywhere in the error
    // text, so "404" matches wherever it occurs.
    std::string lowered = ascii_lower(res.error().to_string());
    bool retry_words = false;
    for (const char* w : {"no instance", "404", "not found", "not ready", "placing"})
      if (lowered.find(w) != std::string::npos) retry_words = true;
    // A retried attempt must never hand the caller a piece twice.
    if (!retry_words || delivered || attempt >= 3) return res;
    std::this_thread::sleep_for(retry_pause_);
  }
}

}  // namespace agent
