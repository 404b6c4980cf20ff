#pragma once
// The GTK 3 / WebKitGTK application shell: one window "main" with a web view
// showing the embedded interface, the IPC bridge, the tray, the single-
// instance hand-over and deep links. Thin glue over desktop/core.
//
// Threading: everything here runs on the GTK main thread unless a function
// says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/core/config.hpp"
#include "desktop/core/core_hooks.hpp"
#include "desktop/core/deeplink.hpp"
#include "desktop/core/events.hpp"
#include "desktop/core/ipc.hpp"
#include "desktop/core/shell_commands.hpp"
#include "desktop/core/updater.hpp"

namespace desktop::shell {

void log_line(const std::string& line);  // one line on standard error

class Tray;

class App final : public ShellServices {
 public:
  App(AppContext ctx, std::vector<std::string> argv);
  ~App() override;

  // Builds the window and the bridge, then runs `setup_app`. Error text on failure.
  base::Status<std::string> build();
  // Runs the event loop until quit; returns the exit status.
  int run();

  // Called by the single-instance facility for a later launch.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

  // Emits an event to the page. Any thread.
  void emit(const std::string& event, const Json& payload);

  // ShellServices
  void quit() override;
  void restart() override;
  void start_dragging() override;
  void toggle_maximize() override;
  std::string window_title() override;
  bool window_maximized() override;
  std::string update_target() override;

  // Bridge entry (bridge.cpp): one message from the page.
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_tray_menu_event(const std::string& id);
  void apply_tray_status(const TrayStatus& status);
  // Any thread: the rows are applied on the main thread.
  void post_tray_status(TrayStatus status);
  void focus_main();
  CoreHooks& hooks() { return hooks_; }

 private:
  void setup_app();
  void store_pending_card(const std::string& text);
  void on_deep_link_event(const std::string& payload);
  void handle_deep_link_args(const std::vector<std::string>& argv);
  void install_bridge(WebKitUserContentManager* ucm);
  void eval_in_page(const std::string& script);
  void on_exit_event();
  void selftest_window();
  gboolean selftest_window_step();
  void selftest_remote();

  AppContext ctx_;
  std::vector<std::string> argv_;
  std::string invocation_key_;
  bool selftest_ = false;
  bool selftest_agent_ = false;
  CommandTable table_;
  CoreHooks hooks_;
  PendingCard pending_card_;
  EventListeners listeners_;
  std::unique_ptr<Updater> updater_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Tray> tray_;
  int exit_status_ = 0;
  bool exiting_ = false;
  int selftest_w_ = 0, selftest_h_ = 0;
  bool selftest_window_done_ = false;
  // A page the shell itself loads besides its own (test mode only).
  std::string shell_load_;
};

// Tray icon through libayatana-appindicator, loaded at run time. Without the
// library (or a tray host) the app runs without one and says why.
class Tray {
 public:
  static std::unique_ptr<Tray> create(App& app, const WindowIcon& icon, const TrayStatus& first);
  ~Tray();
  void set_status(const TrayStatus& status);

 private:
  Tray() = default;
  GtkWidget* build_menu(const TrayStatus& status);
  App* app_ = nullptr;
  void* lib_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  void (*set_menu_)(GObject*, GtkMenu*) = nullptr;
};

// Single instance over the session bus. `acquire` returns true when this
// process is the only instance (or no bus is reachable); false after handing
// the launch to the running instance, which succeeded when `handed_over`.
bool acquire_single_instance(const std::vector<std::string>& argv, bool& handed_over);
// Later launches reach `app` from now on (earlier ones were queued).
void attach_single_instance(App* app);
void release_single_instance();

}  // namespace desktop::shell
