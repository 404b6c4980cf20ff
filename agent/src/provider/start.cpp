/*
 * Runs a fixed sequence in which each stage prepares the next: the engine is used for autostart
 * and then moved into a shared context, the store supplies the metrics and that context's credit,
 * and the sharing rules are installed before the first announce. A failed launch, ledger open,
 * first announce or thread start ends the sequence with an error text, while unreadable history or
 * credit does not. At the end the calling thread stays in the provider loop, and a second thread
 * shares the context with it.
 */
#include "agent/src/provider/start.hpp"

#include <system_error>
#include <thread>

#include "agent/src/adapters/openai_compat.hpp"
#include "agent/src/provider/announce.hpp"
#include "agent/src/provider/loop.hpp"

namespace agent::provider {
namespace {

// The separator goes in only once the text is non-empty, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}

}  // namespace

// Copies the limits as given, with no range check or default applied here.
gateway::AupPolicy aup_policy_from_args(const cli::AupArgs& args) {
  gateway::AupPolicy p;
  p.deny_terms = args.aup_deny;
  p.max_messages = args.aup_max_messages;
  p.max_prompt_chars = args.aup_max_prompt_chars;
  p.max_completion_tokens = args.aup_max_completion_tokens;
  return p;
}

// Takes the engine and the node by value because step 4 moves both into the context; code after
// that step must go through ctx and not through these parameters.
base::Result<void, std::string> run_provide_engine(ProviderEngine engine, const std::string& engine_name,
                                                   network::NodeHandle node, const ProvideEnv& env,
                                                   const cli::ProvideArgs& args) {
  const Say& say = env.say;
  // 1. The OpenAI-compatible kinds look their launcher up here, by label.
  if (args.engine_autostart && !engine.is_auto() &&
      dynamic_cast<const OpenAiCompatAdapter*>(engine.adapter().get()) != nullptr) {
    // The launcher is chosen by the adapter's kind; engine_name is a URL or "auto" and serves for
    // messages and the launch itself.
    const std::string label(engine.adapter()->kind());
    if (auto spec = autostart::autostart_spec_for(label)) {
      // A launcher that fails ends the start-up, whereas a kind without a launcher only prints a
      // hint and goes on.
      if (auto r = autostart::autostart_engine(engine_name, *spec, *engine.adapter(), say, env.autostart); !r) {
        return base::err(r.error());
      }
    } else {
      say("--engine-autostart has no launcher for " + label + " — start it yourself");
    }
  }

  // 2. The ledger.
  std::optional<protocol::Store> store;
  if (args.db) {
    auto s = protocol::open_ledger_store(args.db->string());
    if (!s) return base::err("open ledger " + args.db->string() + ": " + s.error().to_string());
    say("receipt ledger at " + args.db->string());
    store = std::move(*s);
  } else {
    say("receipt ledger in-memory (ephemeral; pass --db to persist)");
    auto s = protocol::store_open_in_memory();
    if (!s) return base::err("open in-memory ledger: " + s.error().to_string());
    store = std::move(*s);
  }

  // 3. Recent activity, silently skipped when unreadable.
  if (env.metrics) {
    // Both reads must succeed before anything is restored, so the metrics never receive rows
    // without their totals.
    auto rows = protocol::store_recent_ledger_rows(*store);
    auto summary = protocol::store_ledger_summary(*store);
    if (rows && summary) {
      env.metrics->restore_recent_events(*rows, summary->served_tokens, summary->used_tokens, summary->served_count);
    }
  }

  // 4. The context.
  auto ctx = std::make_shared<ProviderContext>(std::move(engine), std::move(node));
  ctx->host = args.host;
  ctx->port = args.port;
  ctx->store = store;
  ctx->aup = aup_policy_from_args(args.aup);
  ctx->metrics = env.metrics;
  ctx->say = say;

  // 5. Credit.
  {
    std::lock_guard<std::mutex> lock(ctx->credit_mu);
    // A failed load is only reported: the provider still starts, with whatever ctx->credit holds
    // at that point.
    if (auto r = protocol::store_load_credits(*store, ctx->credit); !r) {
      say("could not rehydrate credit from store: " + r.error().to_string());
    }
  }

  // 6. Share policy: the file wins over --share-models.
  if (args.share_policy_file) {
    say("share policy from " + args.share_policy_file->string() + " (hot-reloaded on change)");
    with_share_policy_file(*ctx, *args.share_policy_file);
  } else {
    with_share_models(*ctx, args.share_models);
    if (!args.share_models.empty()) {
      say("sharing only " + std::to_string(args.share_models.size()) +
          " selected model(s): " + joined(args.share_models));
    }
  }

  // 7. Swarms directory (read on first use).
  if (args.swarms_dir) {
    say("swarm auth from " + args.swarms_dir->string() + " (private models gated on membership)");
    with_swarms_dir(*ctx, swarms_dir_handle_new(*args.swarms_dir));
  }

  // 8. First announce.
  auto first = announce_locked(*ctx);
  if (!first) return base::err("announce models from " + engine_name + ": " + first.error().to_string());
  const std::string period = std::to_string(args.reannounce_secs);
  // Zero listed has to be tested first, since announced can be 0 then too and the second message
  // would blame the share policy. Listed 3 with announced 0 is a policy matter; listed 0 is an
  // engine matter.
  if (first->listed == 0) {
    say("WARNING — engine " + engine_name + " reported 0 models; serving nothing until a model is loaded — the node "
        "re-detects automatically every " + period + "s (no restart needed)");
  } else if (first->announced == 0) {
    say("WARNING — engine " + engine_name + " listed " + std::to_string(first->listed) +
        " model(s) and announced 0: the share policy publishes none of them to the network (models shared only "
        "on this device or in a swarm are still served to those allowed)");
  } else {
    say("announced " + std::to_string(first->announced) + " model(s) from " + engine_name);
  }
  say("serving inbound requests, re-announcing every " + period + "s (Ctrl-C to stop)");

  // 10. The economy status thread, for the provider's whole life.
  std::jthread economy;
  // The jthread is declared outside this block so that it outlives it. Once provider_start
  // returns, its destructor requests stop and joins, so this function returns only after
  // economy_status_loop has ended.
  try {
    // The lambda captures copies of ctx and the publisher, so the thread keeps the context alive
    // by itself and does not refer to env.
    economy = std::jthread([ctx, publish = env.economy](std::stop_token st) {
      economy_status_loop(ctx, publish, "provider", st);
    });
  } catch (const std::system_error& e) {
    return base::err(std::string("failed to spawn thread: ") + e.what());
  }
  // 11. This thread becomes the provider loop.
  return provider_start(ctx, args.reannounce_secs, args.max_concurrency, env.stop);
}

}  // namespace agent::provider
