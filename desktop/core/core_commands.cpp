/*
 * Binds the page's command names to the code that carries them out, and holds the sharing and
 * status helpers that work directly on the application state. A handler reads its arguments by
 * name, gives up at the first bad one, calls a worker, and turns the outcome into JSON or an error
 * text. The mode registered with a name selects how the command is scheduled. Handlers keep
 * references into the Core, which must therefore outlive the table. Operations in the Core may be
 * absent, and small wrappers turn that into an error or a neutral reply.
 */
#include "desktop/core/core_commands.hpp"

#include <exception>

#include "agent/src/provider/share_policy.hpp"
#include "desktop/core/card_export.hpp"
#include "desktop/core/cards_store.hpp"
#include "desktop/core/gui_launch.hpp"
#include "desktop/core/session_cmds.hpp"
#include "desktop/core/share_files.hpp"
#include "desktop/core/status_client.hpp"
#include "desktop/core/supervisor.hpp"
#include "desktop/core/swarm_cmds.hpp"
#include "protocol/src/conventions.hpp"

namespace desktop {
namespace bj = base::json;
namespace sp = agent::provider;

namespace {

// Adapts work that has nothing to return: success becomes JSON null and a failure keeps its own
// text.
CommandResult null_on(base::Status<std::string> s) {
  if (!s) return base::err(std::move(s).error());
  return Json(nullptr);
}

// An operation that this build does not have, as the failure of its task.
std::string unavailable(const char* what) { return std::string(what) + " is not available in this build"; }

// Runs an asynchronous command's blocking work. A missing operation or one
// that fails unexpectedly (throws) counts as the task failing; `fallback`
// turns its text into the command's reply.
template <typename Op, typename Work, typename Fallback>
CommandResult blocking(const Op& op, const char* what, Work&& work, Fallback&& fallback) {
  // The test comes first because work calls the operation. It is made on every call, not once at
  // registration.
  if (!op) return fallback(unavailable(what));
  try {
    // An error that work returns, as opposed to throws, passes through unchanged; the fallback
    // sees only a missing operation or an exception.
    return work();
  } catch (const std::exception& e) {
    // Names the task in front of the cause, so a throwing search yields "web search task failed: "
    // and the exception's text. Catching here keeps the exception from leaving the handler.
    return fallback(std::string(what) + " task failed: " + e.what());
  } catch (...) {
    return fallback(std::string(what) + " task failed");
  }
}

// The fallback for commands whose failure the page should see. Commands with a sensible neutral
// answer pass a lambda of their own instead.
auto fail_with_text() {
  return [](std::string text) -> CommandResult { return base::err(std::move(text)); };
}

// One element of the page's `messages`: both members required, others skipped.
const bj::StructSpec<ChatTurn>& chat_msg_spec() {
  // Built on first use and then shared; the language guarantees a single initialisation even when
  // calls overlap.
  static const bj::StructSpec<ChatTurn> spec{
      "ChatMsgIn",
      {
          {"role", bj::Presence::kRequired, [](bj::Reader& r, ChatTurn& m) { return bj::read_string(r, m.role); }},
          {"content", bj::Presence::kRequired,
           [](bj::Reader& r, ChatTurn& m) { return bj::read_string(r, m.content); }},
      }};
  return spec;
}

// Goes through a copy of the settings, so no reference into them is held when a save replaces
// them.
std::uint16_t gateway_port(AppState& s) { return s.settings_copy().gateway_port; }

// The agents' start and stop commands have the serial lane to themselves: a
// stop sent after a start is carried out after it, and neither waits behind a
// slow command of another kind (those run as tasks of their own).
void register_agent_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  t.add("get_state", Mode::kSync, [&st](const Args&) -> CommandResult { return get_state(st); });
  t.add("start_provider", Mode::kSerial, [&st](const Args&) { return null_on(start_provider(st)); });
  // Stopping passes no failure on: the reply is null whatever happened.
  t.add("stop_provider", Mode::kSerial, [&st](const Args&) -> CommandResult {
    stop_provider(st);
    return Json(nullptr);
  });
  t.add("start_gateway", Mode::kSerial, [&st](const Args&) { return null_on(start_gateway(st)); });
  t.add("stop_gateway", Mode::kSerial, [&st](const Args&) -> CommandResult {
    stop_gateway(st);
    return Json(nullptr);
  });
}

void register_settings_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  t.add("save_settings", Mode::kSync, [&st](const Args& a) -> CommandResult {
    DesktopSettings next;
    // Parsed into a separate value before the lock is taken, so a bad document leaves the current
    // settings untouched.
    VEL_CHECK(a.document("settings", [&](bj::Reader& r) { return read_settings(r, next); }));
    // Held from the carry-over to the final assignment. Otherwise a change to the shared models
    // made in between would be overwritten with the older value.
    std::lock_guard lock(st.settings_mu);
    // Kept in step with the share policy and the provider by their owners.
    next.shared_models = st.settings.shared_models;
    next.sharing_enabled = st.settings.sharing_enabled;
    next.schema_version = st.settings.schema_version;
    // The file is written before memory changes. If the save fails the handler returns here, and
    // the running settings stay as they were.
    VEL_CHECK(save_settings_file(next));
    st.settings = std::move(next);
    return Json(nullptr);
  });
  t.add("read_share_policy", Mode::kSync, [&st](const Args&) -> CommandResult { return read_share_policy_cmd(st); });
  t.add("save_share_policy", Mode::kSync, [&st](const Args& a) -> CommandResult {
    sp::SharePolicy policy;
    // A policy that does not parse ends the command here, before the stored one is touched.
    VEL_CHECK(a.document("policy", [&](bj::Reader& r) { return sp::read_share_policy(r, policy); }));
    return null_on(save_share_policy_cmd(st, policy));
  });
  t.add("reset_share_policy", Mode::kSync, [&st](const Args&) { return null_on(reset_share_policy_cmd(st)); });
}

void register_card_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  t.add("export_card", Mode::kAsync, [&st](const Args& a) -> CommandResult {
    auto model = VEL_TRY(a.text("model"));
    // Optional arguments left out are handed on as unset, so any default is chosen by
    // export_card_cmd and not here.
    auto ttl = VEL_TRY(a.opt_u64("ttlSecs"));
    auto region = VEL_TRY(a.opt_text("region"));
    auto swarm = VEL_TRY(a.opt_text("swarm"));
    return export_card_cmd(st, model, ttl, region, swarm);
  });
  // The preview gets only the pasted input and no application state, while the import below is
  // given the state as well.
  t.add("preview_card", Mode::kSync, [](const Args& a) -> CommandResult {
    auto input = VEL_TRY(a.text("input"));
    return preview_card_cmd(input);
  });
  t.add("import_card", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto input = VEL_TRY(a.text("input"));
    return import_card_cmd(st, input);
  });
  t.add("list_cards", Mode::kSync, [](const Args&) -> CommandResult { return list_cards_cmd(); });
  // The peer and the model together pick the card, and both must be supplied.
  t.add("remove_imported_card", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto peer = VEL_TRY(a.text("libp2pPeerId"));
    auto model = VEL_TRY(a.text("modelId"));
    return remove_imported_card_cmd(st, peer, model);
  });
}

void register_swarm_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  t.add("list_swarms", Mode::kSync, [](const Args&) { return list_swarms_cmd(); });
  t.add("create_swarm", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto label = VEL_TRY(a.text("label"));
    return create_swarm_cmd(st, label);
  });
  // The swarm and the role may be left out, but the label is required. No application state is
  // passed in.
  t.add("swarm_enroll_request", Mode::kSync, [](const Args& a) -> CommandResult {
    auto swarm = VEL_TRY(a.opt_text("swarm"));
    auto label = VEL_TRY(a.text("label"));
    auto role = VEL_TRY(a.opt_text("role"));
    return swarm_enroll_request_cmd(swarm, label, role);
  });
  t.add("preview_enroll_request", Mode::kSync, [](const Args& a) -> CommandResult {
    auto request = VEL_TRY(a.text("request"));
    return preview_enroll_request_cmd(request);
  });
  // Only the swarm, the request and the member label are required. The arguments go on in the
  // order the callee expects, and several share a type, so a swap would compile unnoticed.
  t.add("swarm_approve_member", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto swarm = VEL_TRY(a.text("swarmPublicKey"));
    auto request = VEL_TRY(a.text("request"));
    auto control = VEL_TRY(a.opt_text("controlRequest"));
    auto label = VEL_TRY(a.text("memberLabel"));
    auto ttl = VEL_TRY(a.opt_u64("ttlSecs"));
    auto grant = VEL_TRY(a.opt_text("grant"));
    return swarm_approve_member_cmd(st, swarm, request, control, label, ttl, grant);
  });
  t.add("swarm_revoke_member", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto swarm = VEL_TRY(a.text("swarmPublicKey"));
    auto member = VEL_TRY(a.text("memberPublicKey"));
    return swarm_revoke_member_cmd(st, swarm, member);
  });
  t.add("preview_swarm_credential", Mode::kSync, [](const Args& a) -> CommandResult {
    auto cred = VEL_TRY(a.text("credential"));
    return preview_swarm_credential_cmd(cred);
  });
  // The control credential and the label are optional; the credential itself is not.
  t.add("swarm_accept_credential", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto cred = VEL_TRY(a.text("credential"));
    auto control = VEL_TRY(a.opt_text("controlCredential"));
    auto label = VEL_TRY(a.opt_text("label"));
    return swarm_accept_credential_cmd(st, cred, control, label);
  });
  t.add("forget_swarm", Mode::kSync, [&st](const Args& a) -> CommandResult {
    auto swarm = VEL_TRY(a.text("swarmPublicKey"));
    return forget_swarm_cmd(st, swarm);
  });
  // The only command in this group that is registered as asynchronous.
  t.add("swarm_remote_scope", Mode::kAsync, [&st](const Args& a) -> CommandResult {
    auto swarm = VEL_TRY(a.text("swarmPublicKey"));
    auto provider = VEL_TRY(a.text("provider"));
    auto model = VEL_TRY(a.text("model"));
    auto scope = VEL_TRY(a.text("scope"));
    return swarm_remote_scope_cmd(st, swarm, provider, model, scope);
  });
}

void register_engine_commands(CommandTable& t, Core& c) {
  // Handlers refer to the Core's own set of operations and not to a copy, so one that is filled in
  // after registration is still found.
  const InstallerOps& ops = c.ops;
  // Failed detection is reported as no engines found and the error text is dropped. Handlers
  // capture this by copy because it is a local that ends with this function.
  auto empty_list = [](std::string) -> CommandResult { return Json::array(); };
  t.add("detect_engines_now", Mode::kAsync, [&ops, empty_list](const Args&) -> CommandResult {
    return blocking(ops.detect_running_engines, "engine detection",
                    [&]() -> CommandResult { return to_json(ops.detect_running_engines()); }, empty_list);
  });
  t.add("installed_engines", Mode::kAsync, [&ops, empty_list](const Args&) -> CommandResult {
    return blocking(ops.list_installed_engines, "installed-engine detection",
                    [&]() -> CommandResult { return Json(ops.list_installed_engines()); }, empty_list);
  });
  t.add("install_plan", Mode::kAsync, [&ops](const Args& a) -> CommandResult {
    auto engine = VEL_TRY(a.text("engine"));
    auto accel = VEL_TRY(a.opt_text("accel"));
    auto variant = VEL_TRY(a.opt_text("variant"));
    // A missing or throwing planner still yields a plan-shaped reply for the requested engine, so
    // the page has one form to read. Capturing the engine by reference works because the fallback
    // runs before this handler returns.
    return blocking(
        ops.plan_engine_install, "install planning",
        [&]() -> CommandResult { return to_json(ops.plan_engine_install(engine, accel, variant)); },
        [&](std::string) -> CommandResult { return to_json(install_plan_failed(engine)); });
  });
  t.add("install_engine", Mode::kAsync, [&ops, &c](const Args& a) -> CommandResult {
    auto engine = VEL_TRY(a.text("engine"));
    auto accel = VEL_TRY(a.opt_text("accel"));
    auto variant = VEL_TRY(a.opt_text("variant"));
    // Progress travels as events through the Core while the install runs; the command's reply
    // comes only at the end. The callback captures the Core and no locals, so it does not depend
    // on this handler's stack.
    const ProgressSink progress = install_progress_sink(
        [&c](const std::string& event, const nlohmann::json& payload) { c.emit(event, to_core_json(payload)); });
    return blocking(ops.run_engine_install, "engine install", [&]() -> CommandResult {
      // The installer's own error text goes back unchanged, and success is null.
      return null_on(ops.run_engine_install(progress, engine, accel, variant));
    }, fail_with_text());
  });
  t.add("run_engine", Mode::kAsync, [&ops](const Args& a) -> CommandResult {
    auto engine = VEL_TRY(a.text("engine"));
    return blocking(ops.start_engine, "engine start", [&]() -> CommandResult {
      return null_on(ops.start_engine(engine));
    }, fail_with_text());
  });
}

void register_network_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  const InstallerOps& ops = c.ops;
  t.add("chat_completion", Mode::kAsync, [&st, &ops](const Args& a) -> CommandResult {
    auto model = VEL_TRY(a.text("model"));
    std::vector<ChatTurn> turns;
    // The list is read element by element, and an entry lacking its role or content fails the
    // whole command.
    VEL_CHECK(a.document("messages", [&](bj::Reader& r) {
      return bj::read_seq(r, turns, [](bj::Reader& rr, ChatTurn& m) { return bj::read_struct(rr, chat_msg_spec(), m); });
    }));
    auto max_tokens = VEL_TRY(a.opt_u32("maxTokens"));
    const std::uint16_t port = gateway_port(st);
    // A missing token limit stays unset in the request instead of turning into zero.
    const std::string body =
        chat_request_body(model, turns, max_tokens ? std::optional<std::uint64_t>(*max_tokens) : std::nullopt);
    return blocking(ops.gateway_chat_request, "chat relay", [&]() -> CommandResult {
      // The early return leaves only the inner lambda, so the relay's own error comes back without
      // the task prefix.
      return to_core_json(VEL_TRY(ops.gateway_chat_request(port, body)));
    }, fail_with_text());
  });
  t.add("web_search", Mode::kAsync, [&st, &ops](const Args& a) -> CommandResult {
    auto query = VEL_TRY(a.text("query"));
    // The trimmed text gets a string of its own because the settings copy it is cut from is a
    // temporary that ends with this statement.
    const std::string base(protocol::trim_unicode(st.settings_copy().search_url));
    // Checked before the operation, so a user without an endpoint is told which setting to fill
    // in. A setting of only white space counts as empty too.
    if (base.empty()) return base::err(std::string("no search endpoint configured (Settings \u2192 Search URL)"));
    return blocking(ops.search_web, "web search", [&]() -> CommandResult {
      return to_json(VEL_TRY(ops.search_web(query, base)));
    }, fail_with_text());
  });
  t.add("gateway_health", Mode::kAsync, [&st, &ops](const Args&) -> CommandResult {
    const std::uint16_t port = gateway_port(st);
    // A check that is missing or throws is answered as not reachable, so these cases do not
    // surface as an error.
    return blocking(ops.gateway_reachable, "gateway health check",
                    [&]() -> CommandResult { return Json(ops.gateway_reachable(port)); },
                    [](std::string) -> CommandResult { return Json(false); });
  });
  t.add("status_snapshot", Mode::kAsync, [&st, &ops](const Args&) -> CommandResult {
    const bool provider = st.running(Role::kProvider);
    const bool gateway = st.running(Role::kGateway);
    // With neither agent running there is nobody to ask, so null is returned without any request.
    if (!provider && !gateway) return Json(nullptr);
    // The status ports come from the fixed configuration, unlike the gateway port, which is read
    // from the user's settings.
    const StatusPorts ports{st.config.provider_status_port, st.config.gateway_status_port};
    return blocking(ops.collect_status_snapshot, "status snapshot", [&]() -> CommandResult {
      auto doc = ops.collect_status_snapshot(provider, gateway, ports);
      // Null therefore covers no running agent, no document and a failed task alike; the page
      // cannot tell them apart.
      return doc ? to_core_json(*doc) : Json(nullptr);
    }, [](std::string) -> CommandResult { return Json(nullptr); });
  });
  t.add("system_info", Mode::kAsync, [&ops](const Args&) -> CommandResult {
    // A failed probe is answered with a substitute record of the same shape, not with an error.
    return blocking(ops.probe_system_info, "hardware probe",
                    [&]() -> CommandResult { return to_json(ops.probe_system_info()); },
                    [](std::string) -> CommandResult { return to_json(system_info_fallback()); });
  });
  t.add("connector_test", Mode::kAsync, [&st, &ops](const Args&) -> CommandResult {
    const std::uint16_t port = gateway_port(st);
    // A real but tiny chat request: one user message and a limit of one token. The explicit array
    // call keeps the JSON library from reading the nested braces as something other than a list
    // holding one object.
    const nlohmann::json body = {{"model", "velthorne/auto"},
                                 {"max_tokens", 1},
                                 {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})}};
    return blocking(ops.test_gateway_chat, "gateway test", [&]() -> CommandResult {
      return Json(VEL_TRY(ops.test_gateway_chat(port, body)));
    }, fail_with_text());
  });
}

// Synchronous connector bodies: a missing operation is their error text.
template <typename Op, typename Work>
CommandResult sync_op(const Op& op, const char* what, Work&& work) {
  // Tested first because work goes on to call the operation.
  if (!op) return base::err(unavailable(what));
  return work();
}

void register_tool_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  const InstallerOps& ops = c.ops;
  // Evaluated inside each command, so a gateway port changed in the settings is used by the next
  // call. It captures only the state, which lets handlers hold it by copy.
  auto base_url = [&st] { return gateway_base_url(gateway_port(st)); };
  t.add("connector_status", Mode::kSync, [&ops](const Args&) -> CommandResult {
    return sync_op(ops.connector_status, "connector status", [&]() -> CommandResult { return to_json(ops.connector_status()); });
  });
  t.add("connector_preview", Mode::kSync, [&ops, base_url](const Args& a) -> CommandResult {
    auto key = VEL_TRY(a.text("key"));
    return sync_op(ops.connector_preview, "connector preview", [&]() -> CommandResult {
      return to_json(VEL_TRY(ops.connector_preview(key, base_url())));
    });
  });
  t.add("connector_apply", Mode::kSync, [&ops, base_url](const Args& a) -> CommandResult {
    auto key = VEL_TRY(a.text("key"));
    auto models = VEL_TRY(a.opt_texts("models"));
    return sync_op(ops.connector_apply, "connector apply", [&]() -> CommandResult {
      // No models argument means an empty list, the same as an explicitly empty one.
      return to_json(VEL_TRY(ops.connector_apply(key, base_url(), models.value_or(std::vector<std::string>{}))));
    });
  });
  t.add("connector_disconnect", Mode::kSync, [&ops](const Args& a) -> CommandResult {
    auto key = VEL_TRY(a.text("key"));
    return sync_op(ops.connector_disconnect, "connector disconnect", [&]() -> CommandResult {
      return to_json(VEL_TRY(ops.connector_disconnect(key)));
    });
  });
  t.add("open_gui", Mode::kAsync, [&st](const Args& a) -> CommandResult {
    auto key = VEL_TRY(a.text("key"));
    // The launcher's limit comes from the configuration and is handed in, so it is set in one
    // place.
    return open_gui_cmd(key, st.config.limits.gui_launcher);
  });
  t.add("cli_status", Mode::kSync, [](const Args&) -> CommandResult { return cli_status_cmd(); });
  t.add("install_cli", Mode::kAsync, [&ops](const Args&) -> CommandResult {
    // Handled without the shared wrapper because the wording differs: here a missing operation
    // also gets the "install task failed: " prefix, which the wrapper would leave off.
    if (!ops.install_cli) return base::err("install task failed: " + unavailable("command-line install"));
    try {
      // An error returned by the install keeps its own text; only an exception gets the prefix.
      return to_json(VEL_TRY(ops.install_cli()));
    } catch (const std::exception& e) {
      return base::err(std::string("install task failed: ") + e.what());
    }
  });
  t.add("uninstall_cli", Mode::kAsync, [&ops](const Args&) -> CommandResult {
    // Same pattern as the install, with its own prefix, and a success that carries no data.
    if (!ops.uninstall_cli) return base::err("uninstall task failed: " + unavailable("command-line uninstall"));
    try {
      return null_on(ops.uninstall_cli());
    } catch (const std::exception& e) {
      return base::err(std::string("uninstall task failed: ") + e.what());
    }
  });
}

void register_session_commands(CommandTable& t, Core& c) {
  AppState& st = c.state;
  t.add("appimage_status", Mode::kSync, [](const Args&) -> CommandResult { return appimage_status_cmd(); });
  t.add("integrate_appimage", Mode::kAsync,
        [&st](const Args&) { return null_on(integrate_appimage_cmd(st.config.limits.desktop_database)); });
  // Sessions go to the page as one string and are not parsed here, so their format is the page's
  // concern.
  t.add("load_sessions", Mode::kSync, [](const Args&) -> CommandResult { return Json(load_text_file(sessions_path())); });
  // The text is handed to the store as received, with no check of its contents at this level.
  t.add("save_sessions", Mode::kSync, [](const Args& a) -> CommandResult {
    auto data = VEL_TRY(a.text("data"));
    return null_on(save_text_file(sessions_path(), data));
  });
  t.add("load_stats", Mode::kSync, [](const Args&) -> CommandResult { return Json(load_text_file(stats_path())); });
  // Works like the sessions pair but on its own file, so saving one does not rewrite the other.
  t.add("save_stats", Mode::kSync, [](const Args& a) -> CommandResult {
    auto data = VEL_TRY(a.text("data"));
    return null_on(save_text_file(stats_path(), data));
  });
  t.add("export_logs", Mode::kSync, [&st](const Args&) -> CommandResult { return export_logs_cmd(st); });
  t.add("device_hostname", Mode::kAsync,
        [&st](const Args&) -> CommandResult { return Json(device_hostname_cmd(st.config.limits.hostname)); });
}

}  // namespace

// No command name appears in two groups, so the order of these calls does not matter. A new
// command belongs in the group that shares its state or operations.
void register_core_commands(CommandTable& t, Core& c) {
  register_agent_commands(t, c);
  register_settings_commands(t, c);
  register_card_commands(t, c);
  register_swarm_commands(t, c);
  register_engine_commands(t, c);
  register_network_commands(t, c);
  register_tool_commands(t, c);
  register_session_commands(t, c);
}

TrayStatus poll_tray_status(AppState& state) {
  const bool provider = state.running(Role::kProvider);
  const bool gateway = state.running(Role::kGateway);
  TrayStatus none;
  if (!provider && !gateway) return none;
  // Set before any request is made, so a running provider that does not answer still shows as
  // sharing. With only the gateway running it stays false.
  none.sharing = provider;
  // When both agents run, the provider's document is the base and the gateway only adds to it.
  auto doc = agent_status_get(provider ? state.config.provider_status_port : state.config.gateway_status_port, "/status");
  if (!doc) return none;
  // The second request is made only when both run; with the gateway alone, its document has
  // already been fetched. If this request fails, the provider's document is used as it is.
  if (provider && gateway) {
    if (auto gw = agent_status_get(state.config.gateway_status_port, "/status")) {
      // Stays null when the gateway's reply is not an object or has no transfers member, and the
      // merge is then given that null.
      Json transfers(nullptr);
      if (gw->is_object())
        if (auto t = gw->find("transfers"); t != gw->end()) transfers = *t;
      merge_gateway_transfers(*doc, transfers);
    }
  }
  return tray_status_from_document(*doc, provider);
}

// Returns an empty text on success and the error text when starting fails. Stopping reports no
// failure, so that branch returns empty as well.
std::string toggle_sharing(AppState& state) {
  if (state.running(Role::kProvider)) {
    stop_provider(state);
    return {};
  }
  auto r = start_provider(state);
  return r ? std::string() : r.error();
}

void resume_sharing(AppState& state) {
  const DesktopSettings s = state.settings_copy();
  // Both are needed: sharing was on when the settings were last stored, and the user wants it
  // resumed at launch.
  if (!(s.sharing_enabled && s.resume_on_launch)) return;
  // A failed start is only logged and the launch carries on, since this function returns nothing
  // to its caller.
  if (auto r = start_provider(state); !r) {
    state.log("velthorne: resume sharing on launch failed: " + r.error());
    return;
  }
  // Set only after a successful start, so the flag means that sharing really was resumed and not
  // merely attempted.
  state.resumed_on_launch.store(true);
  state.log("velthorne: resumed sharing on launch (was sharing at last quit)");
}

}  // namespace desktop
