// The IPC bridge between the page and the core: the script API injected into
// our own pages, the script-message handler that admits and dispatches calls,
// and events back to the page.
#include <sodium.h>

#include <string>
#include <thread>

#include "desktop/shell/shell.hpp"

namespace desktop::shell {
namespace {

// Gives our pages a script API that turns each call into one JSON string with a command, arguments
// or base64 bytes, and the launch key, and settles the page's promise from a JSON reply holding ok
// or err. On the shell side a message is parsed, judged by admit and passed to dispatch. The reply
// ends in finish, called directly for sync commands and through finish_on_main for those answered
// on a worker thread. Events travel the other way: emit builds a script on the calling thread, and
// a main-thread job runs it if the page listens and is ours. In test mode extra scripts drive the
// page over this same bridge.
constexpr const char* kHandlerName = "velthorneIpc";

// The page's API: window.__VELTHORNE__ with invoke, listen (callback gets the
// payload), relaunch, updater.check, and the namespaced forms core.invoke,
// event.listen/unlisten (callback gets {event, id, payload}), process.restart
// and window helpers. Injected only
// into top-level pages of our own scheme; the launch key lives in the closure.
constexpr const char* kApiScript = R"JS((() => {
  if (window.__VELTHORNE__) return;
  const KEY = "@KEY@";
  const handler = window.webkit.messageHandlers.velthorneIpc;
  const invoke = (cmd, args) => {
    const msg = { cmd: String(cmd), key: KEY };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const u8 = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let s = "";
      for (const b of u8) s += String.fromCharCode(b);
      msg.bytes = btoa(s);
    } else {
      msg.args = args === undefined ? {} : args;
    }
    return handler.postMessage(JSON.stringify(msg)).then((text) => {
      const r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    });
  };
  const handlers = new Map();
  let nextId = 1;
  const unlisten = (event, id) => {
    handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
  const listen = (event, cb) => {
    const id = nextId++;
    handlers.set(id, { event, cb });
    return invoke("plugin:event|listen", { event, handler: id }).then(() => () => unlisten(event, id));
  };
  Object.defineProperty(window, "__velthorne_emit__", {
    value: (event, payload) => {
      for (const [id, h] of handlers) {
        if (h.event !== event) continue;
        try { h.cb({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  // Title bars marked data-velthorne-drag-region move the window; a double
  // press toggles maximise. Presses on elements inside the bar do not count.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (!(t instanceof Element) || !(t.hasAttribute("data-velthorne-drag-region") ||
        t.hasAttribute("data-drag-region"))) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging")
      .catch(() => {});
  }, true);
  const updater = {
    check: () => invoke("plugin:updater|check").then((u) => u && Object.assign(u, {
      downloadAndInstall: () => invoke("plugin:updater|download_and_install"),
    })),
  };
  const restart = () => invoke("plugin:process|restart");
  window.__VELTHORNE__ = Object.freeze({
    // Flat forms: listen's callback gets the payload itself.
    invoke,
    listen: (event, cb) => listen(event, (ev) => cb(ev.payload)),
    relaunch: restart,
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, unlisten }),
    updater: Object.freeze(updater),
    process: Object.freeze({ restart }),
    window: Object.freeze({
      startDragging: () => invoke("plugin:window|start_dragging"),
      toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
      title: () => invoke("plugin:window|title"),
    }),
    deepLink: Object.freeze({}),
  });
})();)JS";

// Test mode only, before the page's own script: every uncaught error,
// rejected promise and console error or warning of the page is kept.
constexpr const char* kSelftestEarlyScript = R"JS((() => {
  const problems = [];
  Object.defineProperty(window, "__selftest_problems__", { value: problems });
  window.addEventListener("error", (e) => problems.push("error: " + (e.message || String(e))));
  window.addEventListener("unhandledrejection", (e) => problems.push("rejection: " + String(e.reason)));
  for (const level of ["error", "warn"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => { problems.push(level + ": " + args.map(String).join(" ")); original(...args); };
  }
})();)JS";

// Test mode only: checks the bridge from inside the page and reports through
// "__selftest_report" (once the page's start-up is over, what it met and the
// agents' state it shows); the shell then loads a page of another origin,
// which tries the bridge on its own (see App::selftest_remote).
constexpr const char* kSelftestScript = R"JS((async () => {
  const V = window.__VELTHORNE__;
  const report = (o) => V.core.invoke("__selftest_report", o);
  const attempt = async (cmd, args) => {
    try { return { ok: await V.core.invoke(cmd, args) }; } catch (e) { return { err: String(e) }; }
  };
  const started = new Promise((resolve) => {
    if (window.__velthorneStarted) resolve();
    else window.addEventListener("velthorne:started", () => resolve(), { once: true });
  });
  started.then(async () => {
    const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent : null; };
    // The status bar follows the state poll: give it up to 10 s to show the
    // local API the start-up started.
    for (let i = 0; i < 100 && /off/.test(text("#sb-endpoint") || "off"); ++i)
      await new Promise((r) => setTimeout(r, 100));
    const st = await attempt("get_state");
    await report({
      stage: "started", problems: window.__selftest_problems__ || ["no problem log"],
      provider: st.ok ? st.ok.provider.status : st, gateway: st.ok ? st.ok.gateway.status : st,
      gatewayLogs: st.ok ? st.ok.gateway.logs : [], endpoint: text("#sb-endpoint"), version: text("#sb-version"),
    });
    // A command whose agent takes its time (the test makes the card export
    // sleep) must not hold up a call made meanwhile.
    const t0 = performance.now();
    const slow = attempt("export_card", { model: "m" }).then((r) => ({ reply: r, at: performance.now() - t0 }));
    const meanwhile = await attempt("get_state");
    const meanwhileAt = performance.now() - t0;
    // A chat from the Home view, through the real commands to the gateway.
    const picker = document.querySelector("#home-composer .picker");
    for (let i = 0; i < 100 && !(picker && picker.value && !/no models/.test(picker.value)); ++i)
      await new Promise((r) => setTimeout(r, 100));
    document.querySelector("#home-composer .prompt").value = "hello from the window";
    document.querySelector("#home-composer .send").click();
    let answer = null;
    for (let i = 0; i < 300 && !answer; ++i) {
      await new Promise((r) => setTimeout(r, 100));
      const ai = document.querySelector("#thread .msg.ai:not(.thinking)");
      if (ai) answer = ai.textContent;
    }
    await report({ stage: "chat", model: picker ? picker.value : null, answer, problems: window.__selftest_problems__ });
    const exported = await slow;
    await report({
      stage: "lane", exportReply: exported.reply, exportAt: exported.at,
      meanwhileOk: !!(meanwhile.ok && meanwhile.ok.gateway), meanwhileAt,
    });
    // Scripts cannot read the clipboard, nor send the window to another site.
    const clipboard = await navigator.clipboard.readText().then(() => "read", (e) => "refused: " + e.name);
    const textarea = document.querySelector("#home-composer .prompt");
    textarea.focus();
    const pasted = document.execCommand("paste");
    const home = location.href;
    location.href = "http://navigation.invalid/away";
    await new Promise((r) => setTimeout(r, 1500));
    await report({ stage: "navigation", clipboard, pasted, stayed: location.href === home });
  });
  const out = { stage: "done" };
  out.version = await attempt("app_version");
  out.title = await attempt("plugin:window|title");
  out.refused = await attempt("plugin:window|set_title", { title: "x" });
  out.unknown = await attempt("no_such_command");
  out.badArgs = await attempt("plugin:event|listen", {});
  // Every "card-opened" takes the pending card; the report waits a moment
  // so that events of the same launch are counted together.
  let events = 0, reported = false;
  const taken = [];
  await V.event.listen("card-opened", async (ev) => {
    events += 1;
    const t = await attempt("take_pending_card");
    if (t.ok !== null) taken.push(t.ok === undefined ? t : t.ok);
    out.cardPayload = ev.payload;
    if (reported) return;
    reported = true;
    setTimeout(() => { out.cardEvents = events; out.cardsTaken = taken; report(out); }, 1500);
  });
  out.pendingAtStart = await attempt("take_pending_card");
  await report({ stage: "ready", pendingAtStart: out.pendingAtStart });
})();)JS";

// Test mode "agent" only: the paths a user takes, on the real agent. Each
// stage reports what the page shows; "__selftest_wait" holds a stage until
// the test outside has done its part (a screenshot).
constexpr const char* kSelftestAgentScript = R"JS((async () => {
  const V = window.__VELTHORNE__;
  const report = (o) => V.core.invoke("__selftest_report", Object.assign(o, { problems: window.__selftest_problems__ }));
  const attempt = async (cmd, args) => { try { return { ok: await V.core.invoke(cmd, args) }; } catch (e) { return { err: String(e) }; } };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, ms) => {
    for (const end = Date.now() + ms; ;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) return null;
      await sleep(200);
    }
  };
  const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent : null; };
  const state = async () => (await attempt("get_state")).ok || null;
  // The first-run tour dims the page; a user closes it.
  const closeTour = () => { const x = document.querySelector(".tour [data-t=x]"); if (x) x.click(); };
  const go = (mode, view) => {
    if (document.body.dataset.mode !== mode) document.querySelector(`.mode-btn[data-mode=${mode}]`).click();
    document.querySelector(`#nav [data-view=${view}]`).click();
  };
  await new Promise((resolve) => {
    if (window.__velthorneStarted) resolve();
    else window.addEventListener("velthorne:started", () => resolve(), { once: true });
  });

  // Both roles: the provider resumed at launch, the gateway started by the page.
  const up = await until(async () => {
    const s = await state();
    return s && s.provider.status.peer_id && s.gateway.status.peer_id ? s : null;
  }, 90000);
  await report({ stage: "agents", provider: up && up.provider.status, gateway: up && up.gateway.status });

  // A chat from the Home view, through the desktop's gateway to its provider.
  const picker = document.querySelector("#home-composer .picker");
  const model = await until(() => picker && picker.value && !/no models/.test(picker.value) && picker.value, 120000);
  document.querySelector("#home-composer .prompt").value = "hello from the window";
  document.querySelector("#home-composer .send").click();
  const answer = await until(() => {
    const ai = document.querySelector("#thread .msg.ai:not(.thinking)");
    return ai && ai.textContent.trim() ? ai.textContent : null;
  }, 120000);
  closeTour();
  await report({ stage: "chat", model, answer, thread: text("#thread") });
  await V.core.invoke("__selftest_wait", { signal: "chat-shot" });

  // Supervision: the status through the token, a second start, a kill.
  const before = await state();
  const snapshot = await attempt("status_snapshot");
  const again = await attempt("start_provider");
  const after = await state();
  await report({
    stage: "supervise", snapshotPeer: snapshot.ok ? snapshot.ok.libp2p_peer_id : snapshot,
    providerPeer: before.provider.status.peer_id, again, pidBefore: before.provider.status.pid,
    pidAfter: after.provider.status.pid, runningAfter: after.provider.status.running,
  });
  const stopped = await until(async () => { const s = await state(); return s && !s.provider.status.running ? s : null; }, 60000);
  go("network", "share");
  const toggle = () => document.querySelector("#share-toggle");
  const offText = await until(() => toggle() && /Start sharing/.test(toggle().textContent) && toggle().textContent, 30000);
  if (toggle()) toggle().click();
  const restarted = await until(async () => { const s = await state(); return s && s.provider.status.running ? s : null; }, 30000);
  const onText = await until(() => toggle() && /Stop sharing/.test(toggle().textContent) && toggle().textContent, 30000);
  await report({
    stage: "restarted", exited: stopped && stopped.provider.status.exited, offText, onText,
    pid: restarted && restarted.provider.status.pid,
  });

  // The engine install dialog, against the test's download server.
  const events = [];
  await V.event.listen("install://progress", (ev) => events.push(ev.payload));
  go("network", "engines");
  const install = await until(() => document.querySelector('.engine[data-key="lm-studio"] [data-install]'), 30000);
  if (install) install.click();
  const start = await until(() => [...document.querySelectorAll(".install-overlay .inst-actions button")]
    .find((b) => b.textContent === "Install LM Studio"), 30000);
  if (start) start.click();
  await until(() => /^(done|failed)/.test((text(".install-overlay .inst-body") || "").trim()), 120000);
  closeTour();
  await report({
    stage: "install", events, body: text(".install-overlay .inst-body"), log: text(".install-overlay .inst-log"),
    actions: [...document.querySelectorAll(".install-overlay .inst-actions button")].map((b) => b.textContent),
    barHidden: document.querySelector(".install-overlay .bar").classList.contains("hidden"),
  });
  await V.core.invoke("__selftest_wait", { signal: "install-shot" });
  await report({ stage: "quit" });
  await V.core.invoke("quit");
})();)JS";

// State of one call from its arrival to its reply. on_script_message allocates it, the reply
// closures carry it as a raw pointer and finish deletes it. Each path must therefore reach finish
// exactly once: without it the page's promise stays pending and the references leak, and a second
// call would touch freed memory.
struct CallCtx {
  App* app;
  // Holds its own reference, because an async reply is sent long after the signal handler that
  // received the message has returned.
  WebKitScriptMessageReply* reply;
  // The context the message came from, referenced so that finish can still create the reply string
  // in it.
  JSCContext* js;
  // Own copy of the command name, used to word the reply for an unknown command after the message
  // has been handed to dispatch.
  std::string name;
};

// Sends the reply text, drops both references and frees the call. It must run on the main thread,
// since it touches WebKit objects, and c is invalid afterwards. The text is a JSON document that
// the page's invoke parses: an object with an err member makes the promise reject with that value,
// and otherwise it resolves with the ok member.
void finish(CallCtx* c, const std::string& text) {
  JSCValue* v = jsc_value_new_string(c->js, text.c_str());
  webkit_script_message_reply_return_value(c->reply, v);
  // The reply call does not take over our reference to the value, so it is dropped here.
  g_object_unref(v);
  webkit_script_message_reply_unref(c->reply);
  g_object_unref(c->js);
  delete c;
}

// Async replies come back on the main thread.
void finish_on_main(CallCtx* c, std::string text) {
  // The main loop callback takes a single pointer, so the call and its text travel together in a
  // heap pair. The text is moved in because the worker's copy is gone by the time the job runs.
  auto* job = new std::pair<CallCtx*, std::string>(c, std::move(text));
  // While the main loop runs, the main thread owns the default context, so a call from a worker is
  // queued there instead of running in place. Jobs queued this way share one priority and run in
  // the order they were added, which keeps replies from the serial lane in order.
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<CallCtx*, std::string>*>(p);
        // This deletes the CallCtx; the line below frees only the pair that carried it.
        finish(j->first, j->second);
        delete j;
        // Makes the job run once. Left in the loop, it would run again on the freed pair.
        return G_SOURCE_REMOVE;
      },
      job);
}

// Signal glue: the App arrives as user data from install_bridge.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<App*>(self)->on_script_message(value, reply);
  // TRUE tells WebKit that the message is handled and stops further handlers. The reply itself may
  // follow later, because on_script_message took a reference to it.
  return TRUE;
}

// Runs at each stage of a page load but acts only on the commit, when the new document replaces
// the old one. Clearing at the end of the load would also wipe listeners that the new page's
// scripts had registered while it loaded.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer listeners) {
  // A new document has no listeners yet.
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<EventListeners*>(listeners)->clear();
}

}  // namespace

// Connects the page and the shell. view_ must already exist, because a signal is connected on it,
// and ucm should be the content manager of that view. The scripts have to be added before our page
// is loaded, since a document gets only those present when it starts.
void App::install_bridge(WebKitUserContentManager* ucm) {
  // The name must match window.webkit.messageHandlers.velthorneIpc in the API script. The null
  // world name selects the page's normal script world, so the handler itself is visible to page
  // code; what a call may do is decided in on_script_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  // The part after the double colon is the signal detail and limits the callback to messages for
  // this handler name.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  // The signal keeps a bare pointer to listeners_, so this App must outlive the signals of the
  // view.
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &listeners_);
  std::string api = kApiScript;
  // Puts this launch's key in place of the marker, whose length is the 5. The marker has to stay
  // in the script: if find missed it, replace would throw out_of_range. The key lands inside a
  // quoted JavaScript string, so it must hold no quote, backslash or line break.
  api.replace(api.find("@KEY@"), 5, invocation_key_);
  // A match pattern for every host and path under our own scheme. As the allow list it keeps the
  // key and the API out of pages from elsewhere.
  std::string own = std::string(kAssetScheme) + "://*/*";
  // WebKit reads the list up to the null entry. It points into own, which must live until the last
  // script below is created.
  const char* allow[] = {own.c_str(), nullptr};
  // Injection at document start makes the API exist before any script of the page runs, and the
  // top-frame setting keeps it out of embedded frames.
  WebKitUserScript* s = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  // The manager holds its own reference once the script is added, so ours can go.
  webkit_user_script_unref(s);
  if (selftest_) {
    // The agent flow is chosen only inside test mode; selftest_agent_ alone has no effect here.
    const char* flow = selftest_agent_ ? kSelftestAgentScript : kSelftestScript;
    // Runs at document start so that it records problems from the page's very first script. It
    // sits under the same allow list, so pages of another origin do not get it.
    WebKitUserScript* e = webkit_user_script_new(kSelftestEarlyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, e);
    webkit_user_script_unref(e);
    // The flow waits for the document's end because it looks up elements of the page. By then the
    // API script has run, so window.__VELTHORNE__ is there for its first line.
    WebKitUserScript* t = webkit_user_script_new(flow, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, t);
    webkit_user_script_unref(t);
  }
}

// Takes one message through parsing, admission and dispatch. Malformed text, a refusal and an
// unknown command are all answered with an err reply, so the page's promise settles instead of
// hanging. Runs on the main thread.
void App::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Both references are needed because the reply can outlast this function. jsc_value_get_context
  // only lends the context, hence the explicit g_object_ref.
  auto* c = new CallCtx{this, webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
  // A value that is not a string becomes empty text and takes the same path through the parser.
  // The converted string belongs to us and is freed once copied; g_free accepts null.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = parse_ipc_message(text);
  if (!msg) {
    // The parser's detail goes to the log only, while the page gets a fixed text.
    log_line("velthorne-desktop: dropped a malformed IPC message: " + msg.error());
    finish(c, encode_err("malformed IPC message"));
    return;
  }
  c->name = msg->command;
  // The facts admit judges by: the window and web view labels, whether the page is ours, and
  // whether the key matched. There is one window with one view, so both labels are the same
  // constant.
  Caller caller;
  caller.window_label = std::string(kMainWindowLabel);
  caller.webview_label = std::string(kMainWindowLabel);
  // The address comes from the view and not from the message, so the page cannot state its own
  // origin. It may be null, which counts as not local.
  const char* uri = webkit_web_view_get_uri(view_);
  std::string prefix = std::string(kAssetScheme) + "://";
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // appended :// stops a longer scheme name that merely begins with ours from passing.
  caller.local = uri && std::string_view(uri).rfind(prefix, 0) == 0;
  // The lengths must be compared first, because sodium_memcmp reads the given number of bytes from
  // both sides: a 3-byte key in the message would otherwise be read past its end. Its running time
  // does not depend on where the keys differ.
  caller.key_ok = msg->key.size() == invocation_key_.size() &&
                  sodium_memcmp(msg->key.data(), invocation_key_.data(), invocation_key_.size()) == 0;
  // This only logs. The decision falls in admit, which sees the result as caller.key_ok.
  if (!caller.key_ok)
    log_line("velthorne-desktop: refused an IPC call without this launch's key (" + msg->command + ")");
  // An engaged result is the text of the refusal. The check comes before the command is looked up
  // or run, so a refused call has no effect beyond its reply.
  if (auto refusal = admit(ctx_.command_authority, msg->command, caller)) {
    finish(c, encode_err(*refusal));
    // In test mode a refused call from a foreign page is the last step, so the app quits. The 500
    // ms give the main loop time to deliver the refusal first. finish has already deleted c, so
    // only caller and this are used here.
    if (selftest_ && !caller.local)
      g_timeout_add(500, [](gpointer self) -> gboolean { static_cast<App*>(self)->quit(); return G_SOURCE_REMOVE; },
                    this);
    return;
  }
  // Sync replies arrive before dispatch returns, on this thread; serial and
  // async ones from a worker thread, handed back to the main thread. The
  // lane runs serial calls one at a time and each hands its reply over
  // before the next starts, so they reach the page in call order.
  const Command* cmd = table_.find(msg->command);
  // Chooses the reply route by mode. A sync command calls finish on this thread, and the others go
  // through finish_on_main because WebKit objects belong to the main thread. An unknown command
  // has a null cmd and takes the direct route, though its reply comes from the fallback below.
  Reply answer;
  if (cmd && cmd->mode != Mode::kSync)
    answer = [c](CommandResult r) { finish_on_main(c, r ? encode_ok(*r) : encode_err(r.error())); };
  else
    answer = [c](CommandResult r) { finish(c, r ? encode_ok(*r) : encode_err(r.error())); };
  // A false result has to mean that answer was not and will not be called, since the fallback
  // finishes the call itself. After a true result c must not be touched: a sync reply has already
  // deleted it, and a worker's reply may do so at any moment.
  if (!dispatch(table_, msg->command, std::move(msg->payload), std::move(answer), hooks_.run_async,
                hooks_.run_serial))
    finish(c, encode_err(command_not_found(c->name)));
}

// Builds a call to the page's emit function and leaves its execution to the main thread. Event
// card-opened with payload {"a":1} ends in __velthorne_emit__("card-opened", {"a":1}); and the
// test before && makes it do nothing in a page without the API.
void App::emit(const std::string& event, const Json& payload) {
  // Dumping the event name as JSON quotes and escapes it, so it stays one string literal. The
  // payload is dumped compactly, and the replace handler swaps invalid UTF-8 for a replacement
  // character, where the default would throw.
  std::string script = "window.__velthorne_emit__ && window.__velthorne_emit__(" + Json(event).dump() + ", " +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  // The event name travels beside the finished script because the listener test needs it when the
  // job runs.
  auto* job = new std::pair<App*, std::pair<std::string, std::string>>(this, {event, std::move(script)});
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<App*, std::pair<std::string, std::string>>*>(p);
        // Tested when the job runs and not when emit was called, so the answer fits the page
        // loaded by then. An event without a listener is dropped, not kept for later.
        if (j->first->listeners_.has_listener(j->second.first)) j->first->eval_in_page(j->second.second);
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
}

// Runs a script in the page, on the main thread. Nothing happens without a view or while a foreign
// page is showing.
void App::eval_in_page(const std::string& script) {
  if (!view_) return;
  // The address is read anew for each script, because the view may have moved to another page
  // since the event was emitted.
  const char* uri = webkit_web_view_get_uri(view_);
  std::string prefix = std::string(kAssetScheme) + "://";
  // Events carry our data; a page that is not ours gets none.
  if (!uri || std::string_view(uri).rfind(prefix, 0) != 0) return;
  // The null world name picks the page's own script world, where __velthorne_emit__ is defined. No
  // callback is given, so the script's result and errors are not reported back.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace desktop::shell
