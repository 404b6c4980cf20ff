#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "desktop/core/agents.hpp"
#include "desktop/core/assets.hpp"
#include "desktop/core/http_fetch.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell {

void log_line(const std::string& line) { log_stderr(line); }

namespace {

std::string random_key() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// Serves the embedded interface. Unknown paths are a 404-like error; nothing
// is read from disk.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // Uncompressed entries are read in place; compressed ones are inflated
  // per request (small, and only the first load of each file).
  GBytes* bytes = nullptr;
  if (asset->compressed) {
    std::string body = asset_contents(*asset);
    if (body.size() != asset->size) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "embedded file %s is damaged", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    bytes = g_bytes_new(body.data(), body.size());
  } else {
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  }
  gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  // Closing hides; the tray's "Open Velthorne" brings the window back.
  gtk_widget_hide(w);
  return TRUE;
}

}  // namespace

App::App(AppContext ctx, std::vector<std::string> argv)
    : ctx_(std::move(ctx)), argv_(std::move(argv)), invocation_key_(random_key()) {
  // "1": the shell's own checks; "agent": the paths a user takes, on the
  // real agent (bridge.cpp has both page scripts).
  const char* st = std::getenv("VELTHORNE_DESKTOP_SELFTEST");
  selftest_agent_ = st && std::string_view(st) == "agent";
  selftest_ = st && (std::string_view(st) == "1" || selftest_agent_);
  SemVer current = ctx_.package.version;
  updater_ = std::make_unique<Updater>(ctx_.config.updater, current,
                                       [](const std::string& url) { return http_get(url, 60); });
  register_shell_commands(table_, ShellCommandDeps{this, &pending_card_, &listeners_, updater_.get()});
  CoreEnv env;
  env.emit = [this](const std::string& e, const Json& p) { emit(e, p); };
  env.pending_card = &pending_card_;
  install_core(table_, hooks_, env);
  if (selftest_) {
    // Test mode only: the page's self-check reports here.
    table_.add("__selftest_report", Mode::kSync, [this](const Args& a) -> CommandResult {
      const Json& p = a.payload().json;
      std::string stage = p.is_object() && p.contains("stage") && p["stage"].is_string()
                              ? p["stage"].get<std::string>() : "";
      std::cout << "SELFTEST " << p.dump() << std::endl;
      if (stage == "done" && !selftest_agent_) selftest_window();
      return Json(nullptr);
    });
    // Holds the page's flow until the test outside has created the file
    // <VELTHORNE_DESKTOP_SELFTEST_SIGNALS>/<signal> (at most 60 s); true when it did.
    table_.add("__selftest_wait", Mode::kAsync, [](const Args& a) -> CommandResult {
      const char* dir = std::getenv("VELTHORNE_DESKTOP_SELFTEST_SIGNALS");
      auto signal = VEL_TRY(a.text("signal"));
      if (!dir || signal.find('/') != std::string::npos) return Json(false);
      const std::filesystem::path file = std::filesystem::path(dir) / signal;
      for (int i = 0; i < 600; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) return Json(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return Json(false);
    });
  }
}

App::~App() = default;

base::Status<std::string> App::build() {
  if (ctx_.config.windows.empty()) return base::err(std::string("no window configured"));
  const WindowSettings& ws = ctx_.config.windows.front();

  WebKitWebContext* wctx = webkit_web_context_get_default();
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(wctx, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  install_bridge(ucm);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts never read the clipboard: the copy buttons write it on the
  // user's click, which needs no such grant, and pasting is the user's.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // Test mode: the page's console goes to standard error.
  if (selftest_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Links that ask for a new window (target=_blank) open in the user's
  // browser, web addresses only; the app never opens a second web view.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* nav, gpointer) -> GtkWidget* {
                     WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     std::string_view u = uri ? uri : "";
                     if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0)
                       g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                     return nullptr;
                   }),
                   nullptr);
  // The window's page stays ours: see decide_navigation.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* nav =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     const bool clicked =
                         webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
                     switch (decide_navigation(uri ? uri : "", clicked, static_cast<App*>(self)->shell_load_)) {
                       case Navigation::kLoad: return FALSE;
                       case Navigation::kOpenInBrowser: g_app_info_launch_default_for_uri(uri, nullptr, nullptr); break;
                       case Navigation::kRefuse:
                         // (a parsed URL holds no control characters)
                         log_line(std::string("velthorne-desktop: refused navigation to ") + (uri ? uri : ""));
                         break;
                     }
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer) -> gboolean {
                     log_line(std::string("velthorne-desktop: page load failed: ") + (uri ? uri : "") + ": " +
                              (e ? e->message : ""));
                     return FALSE;
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), ws.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(ws.width), static_cast<int>(ws.height));
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(ws.min_width);
  geo.min_height = static_cast<int>(ws.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), ws.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), ws.decorations);
  const WindowIcon& icon = ctx_.default_window_icon;
  if (!icon.rgba.empty()) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             static_cast<int>(icon.width), static_cast<int>(icon.height),
                                             static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);
    g_object_unref(pb);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  std::string uri = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + ws.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (ws.visible) gtk_widget_show_all(window_);
  if (assets_are_placeholder())
    log_line("velthorne-desktop: this build embeds no web interface (desktop/ui/ was empty)");

  setup_app();
  return {};
}

void App::setup_app() {
  // 1. Card links that came with the launch, then the argument scan.
  handle_deep_link_args(argv_);
  std::vector<std::string> rest(argv_.size() > 1 ? argv_.begin() + 1 : argv_.end(), argv_.end());
  if (auto card = scan_args_for_card(rest)) store_pending_card(*card);
  // 2. Resume sharing (the core decides from its settings).
  hooks_.resume_sharing();
  // 3. Tray.
  tray_ = Tray::create(*this, ctx_.default_window_icon, hooks_.poll_tray_status());
  if (tray_) {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        post_tray_status(hooks_.poll_tray_status());
      }
    }).detach();
  }
}

void App::handle_deep_link_args(const std::vector<std::string>& argv) {
  auto urls = deep_link_urls_from_argv(argv, ctx_.config.deep_link_schemes);
  if (urls.empty()) return;
  on_deep_link_event(Json(urls).dump());
}

void App::on_deep_link_event(const std::string& payload) {
  auto urls = parse_deep_link_payload(payload);
  if (!urls) return;
  emit(std::string(kDeepLinkEvent), Json::parse(payload, nullptr, false));
  for (const auto& u : *urls)
    if (auto card = handle_deep_link_url(u)) store_pending_card(*card);
}

void App::store_pending_card(const std::string& text) {
  pending_card_.store(text);
  emit(std::string(kCardOpenedEvent), Json(text));
  focus_main();
}

void App::focus_main() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void App::on_second_instance(const std::vector<std::string>& args, const std::string& /*cwd*/) {
  handle_deep_link_args(args);
  focus_main();
  if (auto card = scan_args_for_card(args)) store_pending_card(*card);
}

void App::apply_tray_status(const TrayStatus& status) {
  if (tray_) tray_->set_status(status);
}

void App::post_tray_status(TrayStatus status) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<App*, TrayStatus*>*>(p);
        pair->first->apply_tray_status(*pair->second);
        delete pair->second;
        delete pair;
        return G_SOURCE_REMOVE;
      },
      new std::pair<App*, TrayStatus*>(this, new TrayStatus(std::move(status))));
}

void App::on_tray_menu_event(const std::string& id) {
  if (id == "open") {
    focus_main();
  } else if (id == "quit") {
    quit();
  } else if (id == "sharing") {
    // Starting, stopping and the status read wait on the agents: on the
    // lane of the agent commands, the rows applied back on this thread.
    hooks_.run_serial([this] {
      std::string err = hooks_.toggle_sharing();
      if (!err.empty()) log_line("tray: start provider failed: " + err);
      post_tray_status(hooks_.poll_tray_status());
    });
  }
}

void App::on_exit_event() {
  if (exiting_) return;
  exiting_ = true;
  hooks_.stop_all_agents();
}

void App::quit() {
  hooks_.stop_all_agents();
  exit_status_ = 0;
  // Leave the loop after the current call has been answered.
  g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
}

void App::restart() {
  on_exit_event();
  release_single_instance();
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  log_line(std::string("velthorne-desktop: restart failed: ") + std::strerror(errno));
  std::exit(1);
}

void App::start_dragging() {
  if (!window_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

void App::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
  else gtk_window_maximize(GTK_WINDOW(window_));
}

std::string App::window_title() {
  const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t ? t : "";
}

bool App::window_maximized() { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

std::string App::update_target() {
  // An AppImage is replaced in place; otherwise the package is staged.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::string dir = (data_dir() / "updates").string();
  (void)ensure_data_dir();  // private, like every folder of ours
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir + "/velthorne-desktop.next";
}

gboolean App::selftest_window_step() {
  if (selftest_window_done_) return G_SOURCE_REMOVE;
  selftest_window_done_ = true;
  bool hidden = !gtk_widget_get_visible(window_);
  on_tray_menu_event("open");
  bool shown = gtk_widget_get_visible(window_);
  std::cout << "SELFTEST-WINDOW " << Json{{"width", selftest_w_}, {"height", selftest_h_},
                                          {"hiddenOnClose", hidden}, {"openedFromTray", shown}}.dump()
            << std::endl;
  selftest_remote();
  return G_SOURCE_REMOVE;
}

void App::selftest_window() {
  // Closing hides the window; the tray's "Open Velthorne" brings it back.
  // The close request goes through the loop: the check runs when the window
  // was hidden, or after 5 s when it never was.
  gtk_window_get_size(GTK_WINDOW(window_), &selftest_w_, &selftest_h_);
  // Run the check outside the hide emission, at default priority.
  g_signal_connect_swapped(window_, "hide",
                           G_CALLBACK(+[](gpointer p) { g_timeout_add(0, [](gpointer q) -> gboolean {
                             return static_cast<App*>(q)->selftest_window_step();
                           }, p); }),
                           this);
  g_timeout_add_seconds(5, [](gpointer q) -> gboolean { return static_cast<App*>(q)->selftest_window_step(); },
                        this);
  gtk_window_close(GTK_WINDOW(window_));
}

void App::selftest_remote() {
  // A page of another origin in our window: it finds the bridge without our
  // script and the launch key, and must be refused. Its console line goes to
  // standard output; the loop ends a moment after its call was answered, or
  // after 5 s when it never came.
  static const char* kRemote =
      "<!doctype html><title>remote</title><script>"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velthorneIpc;"
      "const say = (r) => console.log('SELFTEST-REMOTE ' + JSON.stringify(r));"
      "if (!h) say({ none: true }); else h.postMessage(JSON.stringify({ cmd: 'app_version', args: {} }))"
      ".then((t) => say({ reply: t }), (e) => say({ rejected: String(e) }));</script>";
  shell_load_ = "http://remote.invalid/";
  webkit_web_view_load_html(view_, kRemote, shell_load_.c_str());
  g_timeout_add_seconds(5, [](gpointer self) -> gboolean { static_cast<App*>(self)->quit(); return G_SOURCE_REMOVE; },
                        this);
}

int App::run() {
  gtk_main();
  on_exit_event();
  return exit_status_;
}

}  // namespace desktop::shell
