// The page's command table driven without a toolkit: every command by name,
// with good and bad arguments, through the same message parsing and
// dispatch the shell uses; replies checked against their JSON shapes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "agent/src/swarms/store.hpp"
#include "agent/tests/fakes/files.hpp"
#include "desktop/core/card_export.hpp"
#include "desktop/core/cards_store.hpp"
#include "desktop/core/core_commands.hpp"
#include "desktop/core/shell_commands.hpp"
#include "desktop/core/supervisor.hpp"
#include "desktop/tests/support/home.hpp"
#include "desktop/tests/support/machine.hpp"
#include "network/src/identity/identity.hpp"
#include "protocol/src/card.hpp"
#include "protocol/src/sig.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// Stands in for the window and process services. Calls to quit are counted so a test can see that
// the command got through; the rest do nothing or give fixed answers.
class NoShell : public ShellServices {
 public:
  void quit() override { ++quits; }
  void restart() override {}
  void start_dragging() override {}
  void toggle_maximize() override {}
  std::string window_title() override { return "Velthorne"; }
  bool window_maximized() override { return false; }
  std::string update_target() override { return "/nonexistent"; }
  int quits = 0;
};

// One desktop core with a private HOME, and the calls the page would make.
class Desk {
 public:
  // The log callback captures this, and log is declared before core, so lines written while core
  // is being constructed already have somewhere to go.
  explicit Desk(SupervisorConfig c = {}, DesktopSettings s = {})
      : core(std::move(s), std::move(c), [this](const std::string& l) { log.push_back(l); }) {
    // The table keeps working with the addresses of these members, so a Desk has to stay where it
    // was built.
    register_shell_commands(table, ShellCommandDeps{&shell, &pending, &listeners, nullptr});
    register_core_commands(table, core);
  }
  // The body runs before any member is destroyed, so the agents are stopped while the state, the
  // log and the private HOME still exist.
  ~Desk() { stop_all_agents(core.state); }

  // The reply text the page gets, for a call whose arguments are JSON text.
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    // The name is escaped as a JSON string, but args is pasted in as it stands and must be valid
    // JSON text.
    auto msg = parse_ipc_message(R"({"cmd":)" + Json(cmd).dump() + R"(,"args":)" + args + "}");
    EXPECT_TRUE(msg) << args;
    std::string out;
    // Jobs run at once on the calling thread. Asynchronous and serial commands have therefore
    // replied before dispatch returns, which is what allows the reply callback to write to the
    // local variable out.
    Executor inline_exec = [](std::function<void()> job) { job(); };
    // A false result means the name is not in the table and no reply was made, so the error is
    // encoded here instead.
    if (!dispatch(table, cmd, std::move(msg->payload),
                  [&](CommandResult r) { out = r ? encode_ok(*r) : encode_err(r.error()); }, inline_exec,
                  inline_exec))
      return encode_err(command_not_found(cmd));
    return out;
  }
  // On an error reply the failure is recorded and a null value returned, so the test carries on
  // and later checks on that value fail too.
  Json ok(const std::string& cmd, const std::string& args = "{}") {
    Json r = Json::parse(call(cmd, args));
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args << " -> " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }
  // An unexpected success returns an empty text. That is why comparing the result with "" is
  // enough where the exact error does not matter.
  std::string err(const std::string& cmd, const std::string& args = "{}") {
    Json r = Json::parse(call(cmd, args));
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args << " -> " << r.dump();
    return r.contains("err") ? r["err"].get<std::string>() : std::string();
  }

  // Members are constructed in this order, so the private HOME is in place before the core is
  // built, and it is removed after the core is gone.
  TempHome home;
  std::vector<std::string> log;
  Core core;
  NoShell shell;
  PendingCard pending;
  EventListeners listeners;
  CommandTable table;
};

// Names are joined in iteration order, so comparing the result checks the order of the members as
// well as their presence. An object with consume and control gives "consume,control".
std::string keys_of(const Json& j) {
  std::string k;
  for (const auto& it : j.items()) k += (k.empty() ? "" : ",") + it.key();
  return k;
}

// ---------------------------------------------------------------- the table

TEST(Commands, TableHoldsTheCommandsWithTheirModes) {
  Desk d;
  // Each waits on another program: none of them holds up the agents' lane.
  const std::set<std::string> async = {"detect_engines_now", "installed_engines", "install_plan", "install_engine",
                                       "run_engine", "chat_completion", "web_search", "gateway_health",
                                       "status_snapshot", "system_info", "connector_test", "install_cli",
                                       "uninstall_cli", "export_card", "swarm_remote_scope", "open_gui",
                                       "integrate_appimage", "device_hostname"};
  // Synchronous in meaning (one after another), but they wait on an agent.
  const std::set<std::string> serial = {"start_provider", "stop_provider", "start_gateway", "stop_gateway"};
  const std::vector<std::string> all = {
      "get_state", "start_provider", "stop_provider", "start_gateway", "stop_gateway", "save_settings",
      "read_share_policy", "save_share_policy", "reset_share_policy", "export_card", "preview_card", "import_card",
      "list_cards", "remove_imported_card", "take_pending_card", "list_swarms", "create_swarm",
      "swarm_enroll_request", "preview_enroll_request", "swarm_approve_member", "swarm_revoke_member",
      "preview_swarm_credential", "swarm_accept_credential", "forget_swarm", "swarm_remote_scope",
      "detect_engines_now", "installed_engines", "install_plan", "install_engine", "run_engine", "chat_completion",
      "web_search", "gateway_health", "status_snapshot", "system_info", "connector_test", "connector_status",
      "connector_preview", "connector_apply", "connector_disconnect", "open_gui", "cli_status", "install_cli",
      "uninstall_cli", "appimage_status", "integrate_appimage", "load_sessions", "save_sessions", "load_stats",
      "save_stats", "export_logs", "device_hostname", "app_version", "quit"};
  for (const auto& name : all) {
    const Command* c = d.table.find(name);
    ASSERT_NE(c, nullptr) << name;
    // A name in neither set must be synchronous, so a new command that waits on something has to
    // be entered in one of them.
    EXPECT_EQ(c->mode, async.count(name) ? Mode::kAsync : serial.count(name) ? Mode::kSerial : Mode::kSync) << name;
  }
  // Names are matched exactly, letter case included, and the error repeats the name as it was
  // sent.
  EXPECT_EQ(d.call("Get_State"), R"({"err":"Command Get_State not found"})");
  EXPECT_EQ(d.call("no_such"), R"({"err":"Command no_such not found"})");
}

// The kinds of argument a command can declare. good, bad and required each choose by kind, so a
// new kind needs a decision in all three.
enum class Kind { kText, kOptText, kU64, kU32, kTexts, kMessages, kSettings, kPolicy };

// The key is spelled as the page sends it, in camel case.
struct Arg {
  const char* key;
  Kind kind;
};

// A value of the kind that passes extraction, and one of the wrong type with
// the reader's text for it.
std::string good(Kind k) {
  switch (k) {
    case Kind::kText: case Kind::kOptText: return R"("x")";
    case Kind::kU64: case Kind::kU32: return "1";
    case Kind::kTexts: return R"(["x"])";
    case Kind::kMessages: return "[]";
    case Kind::kSettings: return "{}";
    case Kind::kPolicy: return R"({"mode":"all"})";
  }
  return "null";
}
// The first text is the JSON to send, the second the expected message. For kU32 the value is a
// number but below the range, so the message says "invalid value" where the others say "invalid
// type".
std::pair<std::string, std::string> bad(Kind k) {
  switch (k) {
    case Kind::kText: case Kind::kOptText: return {"5", "invalid type: integer `5`, expected a string"};
    case Kind::kU64: return {R"("x")", R"(invalid type: string "x", expected u64)"};
    case Kind::kU32: return {"-1", "invalid value: integer `-1`, expected u32"};
    case Kind::kTexts: return {R"("x")", R"(invalid type: string "x", expected a sequence)"};
    case Kind::kMessages: return {R"({"role":"user"})", "invalid type: map, expected a sequence"};
    case Kind::kSettings: return {"5", "invalid type: integer `5`, expected struct DesktopSettings"};
    case Kind::kPolicy: return {"true", "invalid type: boolean `true`, expected struct SharePolicy"};
  }
  return {};
}
// For the remaining kinds the test below tries only a wrong type, not an absent key.
bool required(Kind k) { return k == Kind::kText || k == Kind::kMessages || k == Kind::kSettings || k == Kind::kPolicy; }

// Every command that takes arguments: a wrong JSON type for each argument,
// and each required key left out, answer the argument error for that key
// (the earlier arguments being good); the body never runs.
TEST(Commands, ArgumentErrorsForEveryCommand) {
  // The arguments of a row must stand in the order the command reads them, because the test
  // expects the first bad or absent one to be named.
  const std::vector<std::pair<std::string, std::vector<Arg>>> rows = {
      {"save_settings", {{"settings", Kind::kSettings}}},
      {"save_share_policy", {{"policy", Kind::kPolicy}}},
      {"export_card", {{"model", Kind::kText}, {"ttlSecs", Kind::kU64}, {"region", Kind::kOptText}, {"swarm", Kind::kOptText}}},
      {"preview_card", {{"input", Kind::kText}}},
      {"import_card", {{"input", Kind::kText}}},
      {"remove_imported_card", {{"libp2pPeerId", Kind::kText}, {"modelId", Kind::kText}}},
      {"create_swarm", {{"label", Kind::kText}}},
      {"swarm_enroll_request", {{"swarm", Kind::kOptText}, {"label", Kind::kText}, {"role", Kind::kOptText}}},
      {"preview_enroll_request", {{"request", Kind::kText}}},
      {"swarm_approve_member",
       {{"swarmPublicKey", Kind::kText}, {"request", Kind::kText}, {"controlRequest", Kind::kOptText},
        {"memberLabel", Kind::kText}, {"ttlSecs", Kind::kU64}, {"grant", Kind::kOptText}}},
      {"swarm_revoke_member", {{"swarmPublicKey", Kind::kText}, {"memberPublicKey", Kind::kText}}},
      {"preview_swarm_credential", {{"credential", Kind::kText}}},
      {"swarm_accept_credential", {{"credential", Kind::kText}, {"controlCredential", Kind::kOptText}, {"label", Kind::kOptText}}},
      {"forget_swarm", {{"swarmPublicKey", Kind::kText}}},
      {"swarm_remote_scope", {{"swarmPublicKey", Kind::kText}, {"provider", Kind::kText}, {"model", Kind::kText}, {"scope", Kind::kText}}},
      {"install_plan", {{"engine", Kind::kText}, {"accel", Kind::kOptText}, {"variant", Kind::kOptText}}},
      {"install_engine", {{"engine", Kind::kText}, {"accel", Kind::kOptText}, {"variant", Kind::kOptText}}},
      {"run_engine", {{"engine", Kind::kText}}},
      {"chat_completion", {{"model", Kind::kText}, {"messages", Kind::kMessages}, {"maxTokens", Kind::kU32}}},
      {"web_search", {{"query", Kind::kText}}},
      {"connector_preview", {{"key", Kind::kText}}},
      {"connector_apply", {{"key", Kind::kText}, {"models", Kind::kTexts}}},
      {"connector_disconnect", {{"key", Kind::kText}}},
      {"open_gui", {{"key", Kind::kText}}},
      {"save_sessions", {{"data", Kind::kText}}},
      {"save_stats", {{"data", Kind::kText}}},
  };
  Desk d;
  for (const auto& [cmd, args] : rows) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The prefix holds good values for the arguments before i, and those after i are left out.
      // For export_card with i = 1 the text sent is {"model":"x","ttlSecs":"x"}, and the error
      // must name ttlSecs although region and swarm are absent.
      std::string prefix;
      for (std::size_t j = 0; j < i; ++j) prefix += "\"" + std::string(args[j].key) + "\":" + good(args[j].kind) + ",";
      const auto [value, why] = bad(args[i].kind);
      const std::string wrap = "invalid args `" + std::string(args[i].key) + "` for command `" + cmd + "`: ";
      EXPECT_EQ(d.err(cmd, "{" + prefix + "\"" + args[i].key + "\":" + value + "}"), wrap + why) << cmd;
      if (required(args[i].kind)) {
        // The prefix ends in a comma that has to go before the brace closes. With i = 1 for
        // remove_imported_card, "libp2pPeerId":"x", loses its comma and modelId is the absent key.
        // An empty prefix gives {}.
        EXPECT_EQ(d.err(cmd, "{" + prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1) + "}"),
                  wrap + "command " + cmd + " missing required key " + args[i].key)
            << cmd;
        // null for a required text is a type mismatch, not an absent key.
        EXPECT_EQ(d.err(cmd, "{" + prefix + "\"" + args[i].key + "\":null}").find(wrap + "invalid type: null"), 0u)
            << cmd;
      }
    }
  }
  // Only the first failing argument is reported; keys are exact.
  EXPECT_EQ(d.err("swarm_revoke_member"),
            "invalid args `swarmPublicKey` for command `swarm_revoke_member`: command swarm_revoke_member missing "
            "required key swarmPublicKey");
  // The names used in the stored card are not accepted in place of the argument names.
  EXPECT_EQ(d.err("remove_imported_card", R"({"libp2p_peer_id":"a","model_id":"b"})"),
            "invalid args `libp2pPeerId` for command `remove_imported_card`: command remove_imported_card missing "
            "required key libp2pPeerId");
  // Strict documents: a member given twice, a wrong member inside.
  EXPECT_EQ(d.err("save_settings", R"({"settings":{"gateway_port":1,"gateway_port":2}})"),
            "invalid args `settings` for command `save_settings`: duplicate field `gateway_port`");
  EXPECT_EQ(d.err("save_share_policy", R"({"policy":{"mode":"all","mode":"list"}})"),
            "invalid args `policy` for command `save_share_policy`: duplicate field `mode`");
  EXPECT_EQ(d.err("save_share_policy", R"({"policy":{}})"),
            "invalid args `policy` for command `save_share_policy`: missing field `mode`");
  // An error inside a nested value is still reported under the key of the whole argument.
  EXPECT_EQ(d.err("chat_completion", R"({"model":"m","messages":[{"role":"user"}]})"),
            "invalid args `messages` for command `chat_completion`: missing field `content`");
  // A save_settings body that had run would have written this file.
  EXPECT_FALSE(fs::exists(settings_path()));  // no body ran
}

// ---------------------------------------------------------------- state

TEST(Commands, GetStateShape) {
  Desk d;
  Json s = d.ok("get_state");
  EXPECT_EQ(keys_of(s), "provider,gateway,settings,agent_found,gateway_url,resumed_on_launch,share_policy_reset");
  // The whole text is compared, so an idle role must show its unknown values as null and not leave
  // them out.
  EXPECT_EQ(s["provider"].dump(),
            R"({"status":{"running":false,"pid":null,"peer_id":null,"engines":null,"announced":null,"relays":0,"exited":null},"logs":[]})");
  EXPECT_EQ(keys_of(s["settings"]),
            "bootstraps,gateway_port,engine_autostart,search_url,verbose_logs,device_name,shared_models,"
            "sharing_enabled,resume_on_launch,schema_version");
  // Settings left at their defaults give port 16527 in the address.
  EXPECT_EQ(s["gateway_url"], "http://127.0.0.1:16527/v1");
  EXPECT_EQ(d.call("stop_provider"), R"({"ok":null})");  // nothing to stop: still fine
  EXPECT_EQ(d.call("quit"), R"({"ok":null})");
  EXPECT_EQ(d.shell.quits, 1);
}

TEST(Commands, SaveSettingsKeepsTheCoreOwnedFields) {
  DesktopSettings start;
  // These two fields belong to the core. The page sends other values for them below, and the ones
  // set here must survive.
  start.shared_models = {"keep"};
  start.sharing_enabled = true;
  Desk d({}, start);
  EXPECT_EQ(d.call("save_settings",
                   R"({"settings":{"device_name":"desk","shared_models":["page"],"sharing_enabled":false,"schema_version":9,"bootstraps":["b"]}})"),
            R"({"ok":null})");
  DesktopSettings saved = load_settings();
  EXPECT_EQ(saved.device_name, "desk");
  EXPECT_EQ(saved.gateway_port, 16527);  // left out: its default
  EXPECT_EQ(saved.shared_models, std::vector<std::string>{"keep"});
  EXPECT_TRUE(saved.sharing_enabled);
  // The page sent 9; the version written is the program's own.
  EXPECT_EQ(saved.schema_version, 2u);
  EXPECT_EQ(d.ok("get_state")["settings"]["bootstraps"], Json({"b"}));

  // A save that cannot be written changes nothing in memory.
  fs::remove_all(d.home.data());
  // With a plain file in the folder's place, nothing can be created beneath it. Unlike removed
  // write permission, this also stops a test run by root.
  write_file(d.home.data(), "a file where the folder should be");
  EXPECT_NE(d.err("save_settings", R"({"settings":{"device_name":"other"}})"), "");
  EXPECT_EQ(d.ok("get_state")["settings"]["device_name"], "desk");
}

// ---------------------------------------------------------------- share policy

TEST(Commands, SharePolicyFileHandling) {
  {
    // The seed shows how names are cleaned: the folder and the .GGUF ending are dropped, leaving
    // "Qwen", and the second "b" is removed as a duplicate.
    Desk d({}, [] { DesktopSettings s; s.shared_models = {"/models/Qwen.GGUF", "b", "b"}; return s; }());
    Json p = d.ok("read_share_policy");  // creates the initial policy from the seed
    EXPECT_EQ(keys_of(p), "version,mode,models,scopes,default_scope,global_consent,default_global_consent,allow_remote_publish");
    EXPECT_EQ(p["mode"], "list");
    EXPECT_EQ(p["models"], Json({"Qwen", "b"}));
    // A policy made from the seed carries a consent number, while the one left by
    // reset_share_policy below has null there.
    EXPECT_TRUE(p["default_global_consent"].is_number());
  }
  {
    Desk d;
    // With no shared models in the settings, the initial policy shares all of them.
    EXPECT_EQ(d.ok("read_share_policy")["mode"], "all");
    // Saving mode all empties the mirror; the same list twice saves once.
    EXPECT_EQ(d.call("save_share_policy", R"({"policy":{"version":3,"mode":"list","models":["z","a"]}})"), R"({"ok":null})");
    // The settings keep a sorted copy of the policy's list: z, a is stored as a, z.
    EXPECT_EQ(load_settings().shared_models, (std::vector<std::string>{"a", "z"}));
    // The file is removed so that the next save shows whether it writes settings. The list is
    // unchanged, so the file must stay absent.
    fs::remove(settings_path());
    d.ok("save_share_policy", R"({"policy":{"version":3,"mode":"list","models":["a","z"]}})");
    EXPECT_FALSE(fs::exists(settings_path()));
    // The list sent along with mode all does not reach the settings, where the copy becomes empty.
    d.ok("save_share_policy", R"({"policy":{"version":3,"mode":"all","models":["a"]}})");
    EXPECT_TRUE(load_settings().shared_models.empty());
    d.ok("reset_share_policy");
    Json p = d.ok("read_share_policy");
    EXPECT_EQ(p["mode"], "list");
    EXPECT_TRUE(p["models"].empty());
    EXPECT_TRUE(p["default_global_consent"].is_null());
  }
  // Three sorts of damage: text that is not JSON, JSON of the wrong shape, and bytes that are not
  // UTF-8. The backup must hold the same bytes in each case, so it cannot be made from parsed or
  // converted text.
  for (const std::string& garbage : {std::string("garbage {"), std::string("{\"a\":1}"), std::string("\xff\xfe junk")}) {
    Desk d;
    write_file(share_policy_path(), garbage);
    Json p = d.ok("read_share_policy");
    EXPECT_EQ(p["mode"], "list");  // share nothing
    EXPECT_TRUE(p["models"].empty());
    EXPECT_EQ(fakes::read_file(d.home.data() / "share-policy.json.corrupt.bak"), garbage);  // byte for byte
    // Asking for the state clears the flag, so the order of these two calls matters.
    EXPECT_TRUE(d.ok("get_state")["share_policy_reset"].get<bool>());
    EXPECT_FALSE(d.ok("get_state")["share_policy_reset"].get<bool>());  // reported once
    EXPECT_EQ(d.log.back(), "velthorne: share-policy file " + share_policy_path().string() +
                                " was corrupt \u2192 backed up to .corrupt.bak and reset to share-nothing");
  }
  {
    // Unreadable for another reason: left alone, the share-nothing reply.
    Desk d;
    // A folder where the file should be makes the read fail without any bad content. It must not
    // be treated as a corrupt file, so there is no backup, no reset and no report to the page.
    fs::create_directories(share_policy_path());
    write_file(share_policy_path() / "inside", "kept");
    Json p = d.ok("read_share_policy");
    EXPECT_EQ(p["mode"], "list");
    EXPECT_EQ(fakes::read_file(share_policy_path() / "inside"), "kept");
    EXPECT_FALSE(fs::exists(d.home.data() / "share-policy.json.corrupt.bak"));
    EXPECT_FALSE(d.ok("get_state")["share_policy_reset"].get<bool>());
    ASSERT_FALSE(d.log.empty());
    // rfind with position 0 equal to 0 is a test for a prefix. The system's own error text follows
    // in the brackets and is not compared.
    EXPECT_EQ(d.log.back().rfind("velthorne: share-policy file " + share_policy_path().string() +
                                     " temporarily unreadable (", 0),
              0u);
    EXPECT_NE(d.log.back().find(") \u2014 leaving it untouched"), std::string::npos);
    EXPECT_NE(d.err("save_share_policy", R"({"policy":{"mode":"all"}})"), "");
  }
}

// ---------------------------------------------------------------- cards

protocol::Card signed_card(const std::string& model, std::uint64_t expires_at, std::uint8_t seed_byte = 1) {
  // Builds and signs a small valid card. The seed byte fills the whole 32-byte key seed, so the
  // same byte gives the same signer and another byte stands for another provider. The fields must
  // be set before signing, since a later change breaks the signature.
  protocol::Card c;
  c.schema_version = 1;
  c.model_id = model;
  c.canonical_id = "llama/8b/int4/3f2a9c0d4e5b6a71";
  c.capability.modalities = {"text"};
  c.signed_at = 1000;
  c.expires_at = expires_at;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  auto s = protocol::sign_card(std::move(c), seed);
  EXPECT_TRUE(s);
  return *s;
}

TEST(Commands, ImportedCards) {
  Desk d;
  // Card times are in milliseconds; 86400000 is one day, long enough that neither card expires
  // during the test.
  const std::uint64_t far = now_ms() + 86400000;
  const auto a = signed_card("llama3:8b", far, 1);
  const auto b = signed_card("llama3:8b", far, 2);  // same model, another provider
  // The white space around the link must be ignored, as happens when a user pastes it.
  const std::string magnet = "  \n" + protocol::card_to_magnet(a) + "\n ";
  Json in = Json::object();
  in["input"] = magnet;

  Json preview = d.ok("preview_card", in.dump());
  EXPECT_EQ(keys_of(preview),
            "schema_version,velthorne_peer_id,libp2p_peer_id,public_key,model_id,canonical_id,weight_hash,"
            "capability,pricing_mode,rate_card,aup_flags,region,addr_hints,swarm_public_key,signed_at,expires_at,"
            "sig_alg,signature");
  EXPECT_FALSE(fs::exists(cards_path()));  // preview stores nothing
  EXPECT_EQ(d.ok("list_cards"), Json::array());

  // An import replies with the same view as the preview, so the page can show either one.
  EXPECT_EQ(d.ok("import_card", in.dump()), preview);  // makes the data directory too
  Json bj = Json::object();
  bj["input"] = protocol::card_to_json(b);  // the JSON form is taken too
  d.ok("import_card", bj.dump());
  d.ok("import_card", in.dump());  // again: one entry, moved to the end
  // A stored card is identified by provider and model together. The two cards share a model but
  // not a provider, so both stay; importing a again moves it behind b.
  Json listed = d.ok("list_cards");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["libp2p_peer_id"], b.libp2p_peer_id);
  EXPECT_EQ(listed[1]["libp2p_peer_id"], a.libp2p_peer_id);
  const std::string file = fakes::read_file(cards_path());
  EXPECT_EQ(file.substr(0, 8), "[\n  {\n  ");  // pretty, two spaces a level
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(d.home.data() / "cards.json.tmp"));

  Json rm = Json::object();
  rm["libp2pPeerId"] = a.libp2p_peer_id;
  rm["modelId"] = "other";
  // The provider matches but the model does not, so nothing is removed and the count is 0.
  EXPECT_EQ(d.call("remove_imported_card", rm.dump()), R"({"ok":0})");
  EXPECT_EQ(fakes::read_file(cards_path()), file);  // not rewritten
  rm["modelId"] = "llama3:8b";
  EXPECT_EQ(d.call("remove_imported_card", rm.dump()), R"({"ok":1})");
  EXPECT_EQ(d.ok("list_cards").size(), 1u);

  // A file another program wrote with a key twice: both go.
  write_file(cards_path(), "[" + protocol::card_to_json(a) + "," + protocol::card_to_json(a) + "]");
  // The reply counts the entries removed, and one call takes out both copies.
  EXPECT_EQ(d.call("remove_imported_card", rm.dump()), R"({"ok":2})");

  // An expired card is refused, and one already stored is no longer listed.
  const auto old = signed_card("old:1b", 5000, 3);
  Json ex = Json::object();
  ex["input"] = protocol::card_to_magnet(old);
  // The message ends with the current time, so only its start can be compared.
  EXPECT_EQ(d.err("import_card", ex.dump()).rfind("card expired (expires_at=5000 now=", 0), 0u);
  // The file is written directly because import_card would refuse the expired card.
  write_file(cards_path(), "[" + protocol::card_to_json(old) + "," + protocol::card_to_json(b) + "]");
  listed = d.ok("list_cards");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["model_id"], "llama3:8b");
  EXPECT_NE(fakes::read_file(cards_path()).find("old:1b"), std::string::npos);  // still in the file
}

TEST(Commands, CardBadInput) {
  Desk d;
  fs::create_directories(d.home.data());
  const auto a = signed_card("m:1", now_ms() + 86400000);
  Json in = Json::object();
  in["input"] = protocol::card_to_magnet(a);
  // A damaged cards.json: import and removal fail and leave it; listing is empty.
  write_file(cards_path(), "[{\"schema_version\": 1}");
  // Both commands rewrite the file from what they read. They have to stop when it does not parse,
  // or the cards still in it would be lost. The listing only reads, so it can answer with an empty
  // array.
  EXPECT_EQ(d.err("import_card", in.dump()).rfind("parse cards file: ", 0), 0u);
  EXPECT_EQ(d.err("remove_imported_card", R"({"libp2pPeerId":"a","modelId":"b"})").rfind("parse cards file: ", 0), 0u);
  EXPECT_EQ(d.ok("list_cards"), Json::array());
  EXPECT_EQ(fakes::read_file(cards_path()), "[{\"schema_version\": 1}");
  write_file(cards_path(), "  \n");
  EXPECT_EQ(d.ok("list_cards"), Json::array());
  EXPECT_EQ(d.ok("import_card", in.dump())["model_id"], "m:1");  // white space only: no cards yet

  // Texts that are not cards.
  struct Case { std::string input; std::string error_prefix; };
  // Text with the link prefix is decoded as base64, and other text is read as JSON. The last input
  // is the 15-character prefix plus as many letters as the limit allows, so it is over the limit
  // and must be refused for its size before any decoding.
  for (const auto& c : std::vector<Case>{
           {"velthorne:card:!!!", "card crypto error: base64 decode: "},
           {"{\"schema_version\":1}", "card crypto error: json decode: missing field"},
           {"hello", "card crypto error: json decode: "},
           {"velthorne:card:" + std::string(kMaxCardTextBytes, 'A'), "card is malformed: card text too large (> 262144 bytes)"}}) {
    Json j = Json::object();
    j["input"] = c.input;
    // The input is cut to 40 characters in the failure message because one of the cases is over
    // 262144 long.
    EXPECT_EQ(d.err("preview_card", j.dump()).rfind(c.error_prefix, 0), 0u) << c.input.substr(0, 40);
  }
  // A tampered card fails its signature.
  protocol::Card t = a;
  // The region was changed after signing, so the old signature no longer fits the contents.
  t.region = "elsewhere";
  Json tj = Json::object();
  tj["input"] = protocol::card_to_json(t);
  EXPECT_EQ(d.err("preview_card", tj.dump()), "card signature verification failed");
}

TEST(Commands, CardExportOutput) {
  const auto a = signed_card("m:1", 99999999999999);
  const std::string card = protocol::card_to_json(a);
  const std::string magnet = protocol::card_to_magnet(a);
  // The object form takes its members in either order and ignores unknown ones. The array form
  // below goes by position: the card first, then the link.
  auto obj = card_export_from_json(R"({"extra":1,"magnet":")" + magnet + R"(","card":)" + card + "}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->card, a);
  auto arr = card_export_from_json("[" + card + ",\"" + magnet + "\"]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->magnet, magnet);
  EXPECT_EQ(card_export_from_json(R"({"card":)" + card + "}").error().message, "missing field `magnet`");
  EXPECT_EQ(card_export_from_json(R"({"magnet":"x","magnet":"y","card":)" + card + "}").error().message,
            "duplicate field `magnet`");
  // The view puts the card first even though the input began with the link.
  EXPECT_EQ(keys_of(card_export_value(*obj)), "card,magnet");

  // With no lifetime given, 2592000 seconds are passed, which is 30 days. An empty region is
  // treated like an absent one, so no --region appears.
  EXPECT_EQ(card_export_args("m", std::nullopt, std::string(""), std::nullopt),
            (std::vector<std::string>{"--identity", (data_dir() / "desktop-provider.key").string(), "card", "export",
                                      "--model", "m", "--share-policy-file", share_policy_path().string(),
                                      "--ttl-secs", "2592000"}));
  // Only the last six arguments are compared. Naming a swarm also adds the folder where its record
  // is kept.
  const auto withs = card_export_args("m", 60, std::string("eu"), std::string("ab"));
  EXPECT_EQ(std::vector<std::string>(withs.end() - 6, withs.end()),
            (std::vector<std::string>{"--region", "eu", "--swarm", "ab", "--swarms-dir", swarms_dir().string()}));
}

TEST(Commands, ExportCardThroughTheAgent) {
  SupervisorConfig c;
  // The core runs this program in place of the agent. The test sets its output and exit status
  // through the environment, which the child inherits.
  c.agent_program = VT_STAND_IN;
  Desk d(c);
  const auto a = signed_card("m:1", 99999999999999);
  const std::string out = R"({"card":)" + protocol::card_to_json(a) + R"(,"magnet":")" + protocol::card_to_magnet(a) + "\"}";
  ::setenv("VT_STAND_IN_STDOUT", out.c_str(), 1);
  ::setenv("VT_STAND_IN_STATUS", "0", 1);
  // A null lifetime is accepted just as an absent one is.
  EXPECT_EQ(d.ok("export_card", R"({"model":"m:1","ttlSecs":null})")["card"]["model_id"], "m:1");
  ::setenv("VT_STAND_IN_STDOUT", "not json", 1);
  // The exit status is still 0 here, so the failure comes from reading the output and not from the
  // program.
  EXPECT_EQ(d.err("export_card", R"({"model":"m:1"})").rfind("parse card export output: ", 0), 0u);
  ::setenv("VT_STAND_IN_STATUS", "1", 1);
  ::setenv("VT_STAND_IN_STDERR", "  velthorne-agent: model \"m:1\" is not shared, so it can't be exported\n", 1);
  // When the program fails, its error text becomes the reply with the surrounding white space
  // removed. If nothing is left after that, as in the next case, a fixed text is used.
  EXPECT_EQ(d.err("export_card", R"({"model":"m:1"})"),
            "velthorne-agent: model \"m:1\" is not shared, so it can't be exported");
  ::setenv("VT_STAND_IN_STDERR", " \n", 1);
  EXPECT_EQ(d.err("export_card", R"({"model":"m:1"})"), "card export failed");
  for (const char* v : {"VT_STAND_IN_STDOUT", "VT_STAND_IN_STDERR", "VT_STAND_IN_STATUS"}) ::unsetenv(v);

  SupervisorConfig none;
  none.agent_program = "/nonexistent/velthorne-agent";
  Desk missing(none);
  EXPECT_EQ(missing.err("export_card", R"({"model":"m"})"), kAgentNotFoundShort);
}

// ---------------------------------------------------------------- swarms

TEST(Commands, SwarmsOwnerAndMember) {
  Desk d;
  EXPECT_EQ(d.ok("list_swarms"), Json::array());  // no directory yet
  // The label is stored without the blanks around it.
  Json view = d.ok("create_swarm", R"({"label":"  Home rig  "})");
  EXPECT_EQ(keys_of(view),
            "swarm_public_key,fingerprint,label,role,members,member_count,revoked_count,credential_expires_at,"
            "member_can_control,control_credential_expires_at,created_at");
  EXPECT_EQ(view["label"], "Home rig");
  EXPECT_EQ(view["role"], "owner");
  // The public key also names the swarm's file, as the path below shows.
  const std::string key = view["swarm_public_key"];
  // The group secret is readable by this user only.
  struct stat fst {}, dst {};
  ASSERT_EQ(::stat((swarms_dir() / (key + ".json")).c_str(), &fst), 0);
  ASSERT_EQ(::stat(swarms_dir().c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  // Requests: roles, and the identities they are signed with.
  Json both = d.ok("swarm_enroll_request", R"({"swarm":" )" + key + R"( ","label":"laptop","role":"both"})");
  EXPECT_EQ(keys_of(both), "consume,control");
  EXPECT_EQ(keys_of(both["consume"]), "request,magnet");
  EXPECT_EQ(both["consume"]["request"]["swarm_public_key"], key);
  // Consuming and controlling use separate identities, so the two requests must carry different
  // member keys.
  EXPECT_NE(both["consume"]["request"]["member_public_key"], both["control"]["request"]["member_public_key"]);
  // No role, null and an empty text all ask for consume only.
  EXPECT_TRUE(d.ok("swarm_enroll_request", R"({"label":"x","role":null})")["control"].is_null());
  EXPECT_TRUE(d.ok("swarm_enroll_request", R"({"label":"x","role":""})")["control"].is_null());
  EXPECT_TRUE(d.ok("swarm_enroll_request", R"({"label":"x","role":"control"})")["consume"].is_null());
  // The role is compared as it stands, so the leading blank makes it invalid. The swarm key above,
  // in contrast, was accepted with blanks around it.
  EXPECT_EQ(d.err("swarm_enroll_request", R"({"label":"x","role":" both"})"),
            "invalid role ' both' (expected consume|control|both)");

  const std::string consume_req = both["consume"]["magnet"], control_req = both["control"]["magnet"];
  Json preq = Json::object();
  preq["request"] = consume_req;
  EXPECT_EQ(d.ok("preview_enroll_request", preq.dump())["label"], "laptop");
  // One byte over the limit of 65536.
  preq["request"] = std::string(65537, 'x');
  EXPECT_EQ(d.err("preview_enroll_request", preq.dump()), "enrollment request too large (> 65536 bytes)");

  // Approval: grants.
  auto approve = [&](const std::string& grant, const std::string& control) {
    // Builds the arguments for an approval. An empty grant or control text becomes null, while a
    // text of blanks is sent as it is and must count as missing.
    Json a = Json::object();
    a["swarmPublicKey"] = key;
    a["request"] = consume_req;
    a["controlRequest"] = control.empty() ? Json(nullptr) : Json(control);
    a["memberLabel"] = " Sam ";
    a["ttlSecs"] = nullptr;
    a["grant"] = grant.empty() ? Json(nullptr) : Json(grant);
    return a.dump();
  };
  EXPECT_EQ(d.err("swarm_approve_member", approve("Both", "")), "invalid grant 'Both' (expected consume|control|both)");
  EXPECT_EQ(d.err("swarm_approve_member", approve("both", "  ")),
            "grant 'both' needs the member's control request too (control_request)");
  // Without a grant, only the consume credential is issued.
  Json one = d.ok("swarm_approve_member", approve("", ""));
  EXPECT_TRUE(one["control"].is_null());
  EXPECT_EQ(keys_of(one["consume"]), "credential,magnet");
  // The capabilities value is 1 for consume here and 2 for control below.
  EXPECT_EQ(one["consume"]["credential"]["capabilities"], 1);
  const auto issued = one["consume"]["credential"]["issued_at"].get<std::uint64_t>();
  // The default lifetime is 7776000 seconds, or 90 days. The card's times are in milliseconds,
  // hence the factor of 1000.
  EXPECT_EQ(one["consume"]["credential"]["expires_at"].get<std::uint64_t>(), issued + 7776000ull * 1000);
  Json two = d.ok("swarm_approve_member", approve("both", control_req));
  EXPECT_EQ(two["control"]["credential"]["capabilities"], 2);
  EXPECT_EQ(two["control"]["credential"]["schema_version"], 2);

  Json listed = d.ok("list_swarms");
  ASSERT_EQ(listed.size(), 1u);
  // The consume request was approved twice but counts once, because members are told apart by key.
  // The control key is the second member.
  EXPECT_EQ(listed[0]["member_count"], 2);
  EXPECT_EQ(listed[0]["members"][0]["label"], "Sam");

  // Credentials come back to this same machine (it is also the member).
  Json pc = Json::object();
  // Preview is given the control credential, and accepting below takes both together.
  pc["credential"] = two["control"]["magnet"];
  EXPECT_EQ(d.ok("preview_swarm_credential", pc.dump())["capabilities"], 2);
  Json acc = Json::object();
  acc["credential"] = two["consume"]["magnet"];
  acc["controlCredential"] = two["control"]["magnet"];
  acc["label"] = nullptr;
  Json accepted = d.ok("swarm_accept_credential", acc.dump());
  EXPECT_TRUE(accepted["member_can_control"].get<bool>());
  EXPECT_EQ(accepted["label"], "Home rig");  // no label given: the record keeps its own

  // A control-only credential is for the control key, not the consumer's.
  acc["credential"] = two["control"]["magnet"];
  acc["controlCredential"] = nullptr;
  // Without the key file and the cached copy, the machine no longer holds the identity this
  // credential was issued to. Clearing only one of them could let the old key be found again.
  fs::remove(d.home.data() / "desktop-control.key");
  network::identity_cache_clear();  // a process reads an identity file once
  std::string mismatch = d.err("swarm_accept_credential", acc.dump());
  EXPECT_EQ(mismatch.rfind("credential not valid for this node: member key mismatch: expected=", 0), 0u) << mismatch;

  // Revocation.
  const std::string member = two["consume"]["credential"]["member_public_key"];
  Json rv = Json::object();
  rv["swarmPublicKey"] = key;
  rv["memberPublicKey"] = "NOT-A-MEMBER";
  // A key that is not a member is still accepted and recorded as revoked. That is why
  // revoked_count is 2 below, while member_count drops by only one, from 2 to 1.
  EXPECT_EQ(d.call("swarm_revoke_member", rv.dump()), R"({"ok":null})");
  rv["memberPublicKey"] = member;
  d.ok("swarm_revoke_member", rv.dump());
  listed = d.ok("list_swarms");
  EXPECT_EQ(listed[0]["revoked_count"], 2);
  EXPECT_EQ(listed[0]["member_count"], 1);
  // This key has the right form, so the error is about the missing swarm and not about the text.
  rv["swarmPublicKey"] = std::string(64, 'a');
  EXPECT_EQ(d.err("swarm_revoke_member", rv.dump()), "no swarm " + std::string(64, 'a') + " on this node");

  // Stray files in the folder are left out.
  write_file(swarms_dir() / "notes.txt", "hello");
  // The name is that of a proper record but the contents do not parse. One bad record must not
  // hide the good one.
  write_file(swarms_dir() / (std::string(64, 'b') + ".json"), "{broken");
  EXPECT_EQ(d.ok("list_swarms").size(), 1u);

  Json fg = Json::object();
  fg["swarmPublicKey"] = "short";
  // The form of the key is checked first. A well-formed key with no record succeeds, so forgetting
  // the same swarm twice is no error.
  EXPECT_EQ(d.err("forget_swarm", fg.dump()), "invalid swarm public key: short");
  fg["swarmPublicKey"] = std::string(64, 'c');
  EXPECT_EQ(d.call("forget_swarm", fg.dump()), R"({"ok":null})");  // absent counts as deleted
  fg["swarmPublicKey"] = key;
  d.ok("forget_swarm", fg.dump());
  EXPECT_EQ(d.ok("list_swarms"), Json::array());
}

TEST(Commands, SwarmRemoteScope) {
  SupervisorConfig c;
  c.agent_program = VT_STAND_IN;
  fakes::TempDir rec("vt-stand-in");
  ::setenv("VT_STAND_IN_DIR", rec.path.c_str(), 1);
  DesktopSettings s;
  // The blanks around the first address are removed and the blank second one is dropped, so a
  // single --bootstrap is expected below.
  s.bootstraps = {" /ip4/127.0.0.1/tcp/9 ", " "};
  Desk d(c, s);
  ASSERT_TRUE(save_settings_file(s));
  const std::string key = d.ok("create_swarm", R"({"label":"rig"})")["swarm_public_key"];
  // Each value is sent with blanks around it, and the arguments recorded further down must not
  // have them.
  auto scope_args = [&](const std::string& scope) {
    Json a = Json::object();
    a["swarmPublicKey"] = " " + key + " ";
    a["provider"] = " 12D3KooWRig ";
    a["model"] = " llama3:8b ";
    a["scope"] = scope;
    return a.dump();
  };
  // There is no control credential yet, so this error shows that the scope is checked before the
  // credential is looked up.
  EXPECT_EQ(d.err("swarm_remote_scope", scope_args("everywhere")),
            "invalid scope 'everywhere' (expected global|private|device)");
  EXPECT_EQ(d.err("swarm_remote_scope", scope_args("global")),
            "no control credential stored for swarm " + key +
                " (enroll a control device: the owner runs `swarm approve --grant control`)");

  // This machine plays both parts: it asks for control, approves its own request as the owner, and
  // accepts the credential. After that the lookup that failed above succeeds.
  Json req = d.ok("swarm_enroll_request", R"({"label":"ctl","role":"control"})");
  Json a = Json::object();
  a["swarmPublicKey"] = key;
  a["request"] = req["control"]["magnet"];
  a["memberLabel"] = "ctl";
  a["grant"] = "control";
  Json cred = d.ok("swarm_approve_member", a.dump());
  Json acc = Json::object();
  acc["credential"] = cred["control"]["magnet"];
  d.ok("swarm_accept_credential", acc.dump());

  ::setenv("VT_STAND_IN_STATUS", "0", 1);
  ::setenv("VT_STAND_IN_STDOUT", "applied: llama3:8b -> global\n", 1);
  // The scope is trimmed and put into lower case, so " Global " is sent on as "global". The final
  // line feed of the output is removed.
  EXPECT_EQ(d.ok("swarm_remote_scope", scope_args(" Global ")), "applied: llama3:8b -> global");
  std::istringstream lines(fakes::read_file(rec.path / "swarm.jsonl"));
  std::string first;
  std::getline(lines, first);
  // The order is compared too: the identity and bootstrap options come before the subcommand, and
  // its own options follow it. The control key is used, not the provider's.
  EXPECT_EQ(Json::parse(first)["args"],
            Json({"--identity", (d.home.data() / "desktop-control.key").string(), "--bootstrap", "/ip4/127.0.0.1/tcp/9",
                  "swarm", "remote-scope", "--swarm", key, "--provider", "12D3KooWRig", "--model", "llama3:8b",
                  "--scope", "global", "--swarms-dir", swarms_dir().string()}));
  ::setenv("VT_STAND_IN_STATUS", "1", 1);
  ::setenv("VT_STAND_IN_STDOUT", "", 1);
  ::setenv("VT_STAND_IN_STDERR", "velthorne-agent: rig refused: publishing is off\n", 1);
  EXPECT_EQ(d.err("swarm_remote_scope", scope_args("private")), "velthorne-agent: rig refused: publishing is off");
  ::setenv("VT_STAND_IN_STDERR", "", 1);
  // A failing program that prints nothing still has to give the page a reason.
  EXPECT_EQ(d.err("swarm_remote_scope", scope_args("device")), "remote-scope failed");

  // The identity the credential names must be here.
  fs::remove(d.home.data() / "desktop-control.key");
  // The credential is still stored, but the key it is bound to is gone. The command must notice
  // this itself, without starting the agent.
  network::identity_cache_clear();
  EXPECT_EQ(d.err("swarm_remote_scope", scope_args("device")).rfind(
                "no local identity matches the control credential for swarm " + key + " (bound to ", 0),
            0u);
  for (const char* v : {"VT_STAND_IN_DIR", "VT_STAND_IN_STDOUT", "VT_STAND_IN_STDERR", "VT_STAND_IN_STATUS"})
    ::unsetenv(v);
}

// ---------------------------------------------------------------- small ones

TEST(Commands, SessionsAndStats) {
  Desk d;
  // With no file yet, the answer is an empty text and not an error.
  EXPECT_EQ(d.call("load_stats"), R"({"ok":""})");
  // The contents are kept as plain text and come back exactly as saved, with the quotes escaped
  // only for the reply.
  EXPECT_EQ(d.call("save_sessions", R"({"data":"{\"sessions\":{}}"})"), R"({"ok":null})");
  EXPECT_EQ(d.call("load_sessions"), R"({"ok":"{\"sessions\":{}}"})");
  // Saving an empty text still writes the file, yet loading it looks the same to the page as
  // having no file.
  d.ok("save_sessions", R"({"data":""})");
  EXPECT_TRUE(fs::exists(sessions_path()));
  EXPECT_EQ(d.call("load_sessions"), R"({"ok":""})");
  write_file(stats_path(), "\xff");
  EXPECT_EQ(d.call("load_stats"), R"({"ok":""})");  // not text: the page's default
}

// A directory put first on PATH holding the given scripts.
class FakePrograms {
 public:
  using Scripts = std::vector<std::pair<std::string, std::string>>;
  // The folder comes before /usr/bin and /bin on PATH. The scripts win over real programs of the
  // same name, while the commands they use, such as sleep, can still be found.
  explicit FakePrograms(const Scripts& scripts) : dir_("vt-bin") {
    for (const auto& [name, body] : scripts) {
      write_file(dir_.path / name, "#!/bin/sh\n" + body + "\n");
      fs::permissions(dir_.path / name, fs::perms::owner_all);
    }
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // Restoring in the destructor keeps the change within the object's scope, also when a check ends
  // the test early.
  ~FakePrograms() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  fakes::TempDir dir_;
  std::string old_;
};

TEST(Commands, DeviceHostname) {
  Desk d;
  struct Case { const char* script; const char* name; };
  for (const auto& c : std::vector<Case>{{"echo '  studio.local.local  '", "studio"},
                                         {"echo '   '", "This machine"},
                                         {"printf 'x\\377'", "This machine"},
                                         {"exit 1", "This machine"}}) {
    FakePrograms bin(FakePrograms::Scripts{{"hostname", c.script}});
    // Blanks and repeated .local endings are removed, so the first case gives "studio". A blank
    // name, a byte that is not UTF-8 and a failing program each lead to the fixed name.
    EXPECT_EQ(d.ok("device_hostname"), c.name) << c.script;
  }
  // The probe keeps to the configured limit: a name printed after it is not taken.
  SupervisorConfig quick;
  // The limit is 300 ms and the script sleeps for 2 seconds, so the probe has to give up well
  // before the name is printed.
  quick.limits.hostname = std::chrono::milliseconds(300);
  Desk q(quick);
  FakePrograms bin(FakePrograms::Scripts{{"hostname", "sleep 2; echo late"}});
  EXPECT_EQ(q.ok("device_hostname"), "This machine");
}

TEST(Commands, OpenGuiAndCliStatus) {
  Desk d;
  // Three different refusals: a key that is not known, a connector without a window of its own,
  // and one whose window cannot be opened on this platform.
  EXPECT_EQ(d.err("open_gui", R"({"key":"vim"})"), "unknown connector 'vim'");
  EXPECT_EQ(d.err("open_gui", R"({"key":"pi"})"), "pi has no GUI to open");
  EXPECT_EQ(d.err("open_gui", R"({"key":"opencode"})"),
            "opening opencode's GUI is only wired for macOS so far; open OpenCode manually");
  {
    // Both connectors tried with this fake are opened through the `code` program; its exit status
    // decides between success and the error below.
    FakePrograms bin(FakePrograms::Scripts{{"code", "exit 0"}});
    EXPECT_EQ(d.call("open_gui", R"({"key":"continue"})"), R"({"ok":null})");
  }
  {
    FakePrograms bin(FakePrograms::Scripts{{"code", "exit 3"}});
    EXPECT_EQ(d.err("open_gui", R"({"key":"claude"})"), "launch VS Code failed (exit status: 3)");
  }

  FakePrograms bin(FakePrograms::Scripts{});
  Json st = d.ok("cli_status");
  EXPECT_EQ(keys_of(st), "on_path,resolved,source,target,managed_broken");
  EXPECT_EQ(st["target"], (d.home.path() / ".local/bin/velthorne").string());
  EXPECT_FALSE(st["managed_broken"].get<bool>());
  fs::create_directories(d.home.path() / ".local/bin");
  // The link points to a file that does not exist. The command is therefore installed but cannot
  // run, which is what managed_broken reports.
  fs::create_symlink("/nonexistent/velthorne-agent", d.home.path() / ".local/bin/velthorne");
  EXPECT_TRUE(d.ok("cli_status")["managed_broken"].get<bool>());
}

TEST(Commands, AppImageIntegration) {
  Desk d;
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(d.ok("appimage_status").dump(), R"({"is_appimage":false,"integrated":false})");
  EXPECT_EQ(d.err("integrate_appimage"), "not running as an AppImage");

  // A path with every character the Exec line must escape.
  const std::string image = (d.home.path() / "Apps/We \"sell\" `cmd` $HOME \\x 100%.AppImage").string();
  ::setenv("APPIMAGE", image.c_str(), 1);
  ::unsetenv("APPDIR");
  EXPECT_EQ(d.call("integrate_appimage"), R"({"ok":null})");
  const fs::path entry = d.home.path() / ".local/share/applications/velthorne.desktop";
  const std::string text = fakes::read_file(entry);
  // The value is escaped twice, once for the quoted argument and once for the desktop file's own
  // strings. A quote, backtick or dollar sign thus gets two backslashes in front, a single
  // backslash becomes four, and the percent sign is doubled because one alone would start a field
  // code.
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Velthorne\n"
                  "Comment=Share your machine's inference engines and use the Velthorne network.\n"
                  "Exec=\"" + (d.home.path() / "Apps/We \\\\\"sell\\\\\" \\\\`cmd\\\\` \\\\$HOME \\\\\\\\x 100%%.AppImage").string() +
                  "\" %U\nIcon=org.velthorne.desktop\nCategories=Utility;Network;\nTerminal=false\n"
                  "StartupWMClass=Velthorne\n");
  EXPECT_EQ(d.ok("appimage_status").dump(), R"({"is_appimage":true,"integrated":true})");
  // The tool is needed for a full check, so its absence is reported as a failure and not passed
  // over.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (desktop-file-utils, scripts/install-deps)";
  }

  // With the AppImage's icon the entry names it.
  fakes::TempDir appdir("vt-appdir");
  // The icon is read from this file in the folder named by APPDIR. Integrating again rewrites the
  // entry, whose Icon line changes from the fallback name to the copied picture's name.
  write_file(appdir.path / ".DirIcon", "png bytes");
  ::setenv("APPDIR", appdir.path.c_str(), 1);
  d.ok("integrate_appimage");
  EXPECT_NE(fakes::read_file(entry).find("\nIcon=velthorne\n"), std::string::npos);
  EXPECT_EQ(fakes::read_file(d.home.path() / ".local/share/icons/hicolor/256x256/apps/velthorne.png"), "png bytes");

  // The cache refresh's outcome is not the command's: one that fails or
  // outlives its limit leaves the integration done.
  SupervisorConfig quick;
  quick.limits.desktop_database = std::chrono::milliseconds(300);
  Desk q(quick);
  // The first script runs past the 300 ms limit and the second fails at once. APPIMAGE is still
  // set here, since without it the command would be refused before the refresh.
  for (const char* refresh : {"sleep 3", "exit 1"}) {
    FakePrograms bin(FakePrograms::Scripts{{"update-desktop-database", refresh}});
    EXPECT_EQ(q.call("integrate_appimage"), R"({"ok":null})") << refresh;
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
}

// ---------------------------------------------------------------- wrapped operations

TEST(Commands, MissingOperationsAnswerTheirFallbacks) {
  // Desk leaves the core's operations unset, so this shows what each command answers when there is
  // nothing to call. Detection and status commands give empty or neutral values, while commands
  // that should act return an error.
  Desk d;
  EXPECT_EQ(d.ok("detect_engines_now"), Json::array());
  EXPECT_EQ(d.ok("installed_engines"), Json::array());
  EXPECT_EQ(d.ok("install_plan", R"({"engine":"exo","accel":null,"variant":null})").dump(),
            R"({"engine":"exo","supported":false,"summary":"install planning failed","verified":false,)"
            R"("already_installed":false,"blocker":"internal error","cli_available":false})");
  EXPECT_EQ(d.ok("system_info").dump(), R"({"os":")" + testing::target_os() + R"(","arch":")" +
                                            testing::target_arch() + R"(","cpu":"Unknown","ram_bytes":0,"gpus":[]})");
  EXPECT_EQ(d.call("gateway_health"), R"({"ok":false})");
  EXPECT_EQ(d.call("status_snapshot"), R"({"ok":null})");
  EXPECT_EQ(d.err("chat_completion", R"({"model":"m","messages":[]})"), "chat relay is not available in this build");
  EXPECT_EQ(d.err("run_engine", R"({"engine":"ollama"})"), "engine start is not available in this build");
  EXPECT_EQ(d.err("connector_status"), "connector status is not available in this build");
  EXPECT_EQ(d.err("install_cli"), "install task failed: command-line install is not available in this build");
  EXPECT_EQ(d.err("uninstall_cli"), "uninstall task failed: command-line uninstall is not available in this build");
}

// The build's own operations: every command has its work.
TEST(Commands, EveryInstallerOperationIsWired) {
  const InstallerOps ops = installer_operations();
  const std::vector<std::pair<const char*, bool>> wired = {
      {"detect_running_engines", bool(ops.detect_running_engines)}, {"list_installed_engines", bool(ops.list_installed_engines)},
      {"plan_engine_install", bool(ops.plan_engine_install)},       {"run_engine_install", bool(ops.run_engine_install)},
      {"start_engine", bool(ops.start_engine)},                     {"collect_status_snapshot", bool(ops.collect_status_snapshot)},
      {"gateway_chat_request", bool(ops.gateway_chat_request)},     {"test_gateway_chat", bool(ops.test_gateway_chat)},
      {"gateway_reachable", bool(ops.gateway_reachable)},           {"search_web", bool(ops.search_web)},
      {"probe_system_info", bool(ops.probe_system_info)},           {"connector_status", bool(ops.connector_status)},
      {"connector_preview", bool(ops.connector_preview)},           {"connector_apply", bool(ops.connector_apply)},
      {"connector_disconnect", bool(ops.connector_disconnect)},     {"install_cli", bool(ops.install_cli)},
      {"uninstall_cli", bool(ops.uninstall_cli)}};
  // This shows only that a function is set for each operation. None of them is called, so the test
  // needs no engine or network.
  for (const auto& [name, set] : wired) EXPECT_TRUE(set) << name;
}

TEST(Commands, WrappedOperationsGetTheirInputs) {
  DesktopSettings s;
  s.gateway_port = 20001;
  s.search_url = "  http://search.test//  ";
  SupervisorConfig c;
  c.provider_status_port = 7001;
  c.gateway_status_port = 7002;
  Desk d(c, s);
  // A reference, so replacing an operation below changes what d's commands call from then on.
  InstallerOps& ops = d.core.ops;
  std::vector<std::string> seen;
  ops.gateway_chat_request = [&](std::uint16_t port, const std::string& body) -> base::Result<nlohmann::json, std::string> {
    // The body is parsed and written out again with its keys sorted, so the comparison does not
    // depend on the order in which the command wrote them.
    seen.push_back(std::to_string(port) + " " + nlohmann::json::parse(body).dump());
    return nlohmann::json::parse(R"({"model":"m","choices":[{"message":{"role":"assistant","content":"hi"}}]})");
  };
  // The gateway's answer comes back unchanged (its member order too).
  EXPECT_EQ(d.call("chat_completion",
                   R"({"model":"m","messages":[{"role":"user","content":"q","extra":1}],"maxTokens":null})"),
            R"({"ok":{"choices":[{"message":{"content":"hi","role":"assistant"}}],"model":"m"}})");
  d.ok("chat_completion", R"({"model":"m","messages":[],"maxTokens":0})");
  // A null limit becomes 4096, but an explicit 0 is passed on as 0. The unknown member "extra" of
  // the message is not sent.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(20001 {"max_tokens":4096,"messages":[{"content":"q","role":"user"}],"model":"m"})",
                      R"(20001 {"max_tokens":0,"messages":[],"model":"m"})"}));
  ops.gateway_chat_request = [](std::uint16_t, const std::string&) -> base::Result<nlohmann::json, std::string> {
    throw std::runtime_error("boom");
  };
  // An exception must not escape from the command. It becomes an error with a prefix, whereas an
  // error the operation returns, as in the next case, reaches the page unchanged.
  EXPECT_EQ(d.err("chat_completion", R"({"model":"m","messages":[]})"), "chat relay task failed: boom");
  ops.gateway_chat_request = [](std::uint16_t, const std::string&) -> base::Result<nlohmann::json, std::string> {
    return base::err(std::string("gateway: 503 Service Unavailable"));
  };
  EXPECT_EQ(d.err("chat_completion", R"({"model":"m","messages":[]})"), "gateway: 503 Service Unavailable");

  ops.search_web = [&](const std::string& q, const std::string& base) -> base::Result<std::vector<SearchResult>, std::string> {
    seen.push_back(q + "|" + base);
    return std::vector<SearchResult>{{"t", "u", ""}};
  };
  EXPECT_EQ(d.ok("web_search", R"({"query":"a b"})").dump(), R"([{"title":"t","url":"u","snippet":""}])");
  // The blanks around the address are removed, but the slashes at its end are left for the
  // operation to deal with.
  EXPECT_EQ(seen.back(), "a b|http://search.test//");

  ops.test_gateway_chat = [&](std::uint16_t port, const nlohmann::json& body) -> base::Result<std::string, std::string> {
    seen.push_back(std::to_string(port) + " " + body.dump());
    return std::string("granite");
  };
  EXPECT_EQ(d.call("connector_test"), R"({"ok":"granite"})");
  // The connection test sends one short message and asks for a single token, which keeps it cheap.
  // The reply is the text the operation returns.
  EXPECT_EQ(seen.back(), R"(20001 {"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"velthorne/auto"})");

  ops.gateway_reachable = [](std::uint16_t port) { return port == 20001; };
  EXPECT_EQ(d.call("gateway_health"), R"({"ok":true})");

  int snapshots = 0;
  ops.collect_status_snapshot = [&](bool p, bool g, const StatusPorts& ports) -> std::optional<nlohmann::json> {
    ++snapshots;
    return nlohmann::json{{"p", p}, {"g", g}, {"ports", {ports.provider, ports.gateway}}};
  };
  EXPECT_EQ(d.call("status_snapshot"), R"({"ok":null})");  // no role runs: no request at all
  EXPECT_EQ(snapshots, 0);
  {
    // The status is shared with other threads, so the test takes the same lock even to set one
    // flag. No process is started.
    std::lock_guard lock(d.core.state.gateway->mu);
    d.core.state.gateway->status.running = true;
  }
  // The ports come from the supervisor's configuration, not from the settings, which hold the
  // gateway's own port 20001.
  EXPECT_EQ(d.call("status_snapshot"), R"({"ok":{"g":true,"p":false,"ports":[7001,7002]}})");
  {
    std::lock_guard lock(d.core.state.gateway->mu);
    // The flag is cleared because no process stands behind it and ~Desk stops the agents.
    d.core.state.gateway->status.running = false;
  }

  std::vector<std::string> events;
  d.core.emit = [&](const std::string& e, const Json& p) { events.push_back(e + " " + p.dump()); };
  ops.run_engine_install = [](const ProgressSink& progress, const std::string& engine,
                              const std::optional<std::string>& accel,
                              const std::optional<std::string>& variant) -> base::Status<std::string> {
    // The message shows what arrived: the null accel becomes "-" and the variant follows, giving
    // "-cli". Having no percentage must leave the member out of the event, not set it to null.
    progress(InstallProgress{engine, "log", accel.value_or("-") + variant.value_or("-"), std::nullopt});
    progress(InstallProgress{engine, "download", "half", 50});
    return base::err(std::string("no disk"));
  };
  // The progress events have already gone out when the operation fails, and the error is still the
  // command's reply.
  EXPECT_EQ(d.err("install_engine", R"({"engine":"ollama","accel":null,"variant":"cli"})"), "no disk");
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(install://progress {"engine":"ollama","kind":"log","message":"-cli"})",
                        R"(install://progress {"engine":"ollama","kind":"download","message":"half","percent":50})"}));

  ops.plan_engine_install = [](const std::string& e, const std::optional<std::string>&,
                               const std::optional<std::string>& v) -> InstallPlanReply {
    // An exception while planning gives the fallback plan as a normal reply, unlike
    // chat_completion, which turns one into an error.
    if (e == "boom") throw std::runtime_error("planner broke");
    InstallPlanReply r;
    r.engine = e;
    r.summary = v.value_or("none");
    return r;
  };
  EXPECT_EQ(d.ok("install_plan", R"({"engine":"ollama","variant":"app"})")["summary"], "app");
  EXPECT_EQ(d.ok("install_plan", R"({"engine":"boom"})")["summary"], "install planning failed");

  DesktopSettings blank;
  // An address made of white space counts as not configured. The check has to come before the
  // operation is called, which the replacement below would report as a failure.
  blank.search_url = " \t ";
  Desk e({}, blank);
  e.core.ops.search_web = [&](const std::string&, const std::string&) -> base::Result<std::vector<SearchResult>, std::string> {
    ADD_FAILURE() << "no request without a search address";
    return std::vector<SearchResult>{};
  };
  EXPECT_EQ(e.err("web_search", R"({"query":"q"})"), "no search endpoint configured (Settings \u2192 Search URL)");
}

}  // namespace
}  // namespace desktop
