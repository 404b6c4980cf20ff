// Tray icon through libayatana-appindicator3, opened with dlopen so the
// program starts (without a tray) where the library is missing.
#include <dlfcn.h>

#include <filesystem>

#include "desktop/core/tray_model.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell {
namespace {

using NewWithPathFn = GObject* (*)(const gchar* id, const gchar* icon, int category, const gchar* path);
using SetStatusFn = void (*)(GObject*, int status);
using SetMenuFn = void (*)(GObject*, GtkMenu*);

// These values are passed as plain ints through the function types above, so they must equal the
// numbers the library itself uses.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// One is allocated for each menu item that gets a handler, and the signal connection owns it. The
// id is a copy because the entry it came from is gone once the menu is built; app is a plain
// pointer and must outlive the menu.
struct ItemCtx {
  App* app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<ItemCtx*>(p);
  c->app->on_tray_menu_event(c->id);
}

// The indicator names its icon by file; write the built-in picture once to
// the per-user runtime directory.
std::string write_icon(const WindowIcon& icon) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/velthorne-desktop";
  std::error_code ec;
  // A failure lands in ec instead of throwing. If the directory is missing, the save below fails
  // and the result is empty.
  std::filesystem::create_directories(dir, ec);
  // The pixbuf borrows the pixels without copying them, so icon.rgba must stay alive until the
  // unref. A row is width * 4 bytes: 32 pixels take 128.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                           static_cast<int>(icon.width), static_cast<int>(icon.height),
                                           static_cast<int>(icon.width * 4), nullptr, nullptr);
  std::string file = dir + "/velthorne-tray.png";
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  // The directory is returned, not the file, because the indicator takes the icon's name and its
  // search path separately. Empty means there is no picture.
  return ok ? dir : std::string();
}

}  // namespace

std::unique_ptr<Tray> Tray::create(App& app, const WindowIcon& icon, const TrayStatus& first) {
  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    log_line(std::string("tray: libayatana-appindicator3 is not available (") + (why ? why : "?") +
             "); running without a tray icon");
    return nullptr;
  }
  auto new_fn = reinterpret_cast<NewWithPathFn>(dlsym(lib, "app_indicator_new_with_path"));
  auto status_fn = reinterpret_cast<SetStatusFn>(dlsym(lib, "app_indicator_set_status"));
  auto menu_fn = reinterpret_cast<SetMenuFn>(dlsym(lib, "app_indicator_set_menu"));
  // All three are checked before the first call, since calling a null function pointer would
  // crash.
  if (!new_fn || !status_fn || !menu_fn) {
    log_line("tray: libayatana-appindicator3 lacks the functions this program uses; running without a tray icon");
    dlclose(lib);
    return nullptr;
  }
  std::unique_ptr<Tray> t(new Tray());
  t->app_ = &app;
  t->lib_ = lib;
  t->set_menu_ = menu_fn;
  std::string dir = icon.rgba.empty() ? std::string() : write_icon(icon);
  t->indicator_ = new_fn("main", dir.empty() ? "" : "velthorne-tray", kCategoryApplicationStatus,
                         dir.empty() ? nullptr : dir.c_str());
  // Returning here destroys t, and its destructor skips the null indicator.
  if (!t->indicator_) {
    log_line("tray: the tray icon could not be created; running without a tray icon");
    return nullptr;
  }
  status_fn(t->indicator_, kStatusActive);
  // This needs indicator_ and set_menu_, both stored above.
  t->set_status(first);
  return t;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  // The library stays loaded: GTK type registrations cannot be unloaded.
}

GtkWidget* Tray::build_menu(const TrayStatus& status) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : tray_menu_entries(status)) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuKind::kSeparator: item = gtk_separator_menu_item_new(); break;
      case MenuKind::kCheck:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case MenuKind::kItem: item = gtk_menu_item_new_with_label(e.text.c_str()); break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    // Separators, disabled entries and entries without an id get no handler and no ItemCtx.
    if (!e.id.empty() && e.enabled) {
      // Connected after the mark is set, so building never fires a toggle.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemCtx{app_, e.id},
                            [](gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The whole menu is built anew for each status and replaces the one the indicator held, so no item
// is updated in place.
void Tray::set_status(const TrayStatus& status) {
  GtkWidget* menu = build_menu(status);
  set_menu_(indicator_, GTK_MENU(menu));
  menu_ = menu;
}

}  // namespace desktop::shell
