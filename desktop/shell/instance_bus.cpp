// Single instance over the session bus: the first launch owns a well-known
// name and serves Handover(s); a later launch sends its argv and cwd there
// and ends. One bus per user login, so "same user and display login" holds.
#include <unistd.h>

#include <climits>
#include <deque>

#include "desktop/core/config.hpp"
#include "desktop/core/instance.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell {
namespace {

// Lets one process per session bus own a name and passes later launches to it.
// acquire_single_instance exports the object, claims the name and, if another process holds it,
// sends this launch there. In the owner, on_method decodes incoming launches and deliver gives
// them to the App, or queues them until attach_single_instance supplies one. The connection, the
// App pointer and the queue are globals without a lock, as GDBus runs the handler in the main
// context of the thread that registered the object. release_single_instance gives the name back at
// exit.
constexpr const char* kBusName = "org.velthorne.desktop.Instance";
constexpr const char* kObjectPath = "/org/velthorne/desktop/Instance";
constexpr const char* kInterface = "org.velthorne.desktop.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='org.velthorne.desktop.Instance'>"
    "<method name='Handover'><arg type='s' name='launch' direction='in'/></method>"
    "</interface></node>";

GDBusConnection* g_bus = nullptr;
// Not owned. The App must stay alive for as long as the main loop can still dispatch a Handover
// call.
App* g_app = nullptr;
std::deque<Handover> g_queued;  // launches that came before the app existed

void deliver(const Handover& h) {
  if (g_app) g_app->on_second_instance(h.args, h.cwd);
  else g_queued.push_back(h);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Handover") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  // The &s format lends a pointer into params, so text is not freed here.
  const gchar* text = nullptr;
  g_variant_get(params, "(&s)", &text);
  // Decoded before the reply, so that a bad launch is reported to the sender as an error.
  auto h = decode_handover(text ? text : "");
  if (!h) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "bad launch");
    return;
  }
  // Answer first: the second launch must not wait for our handling.
  g_dbus_method_invocation_return_value(inv, nullptr);
  deliver(*h);
}

const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {nullptr}};

}  // namespace

// True means carry on as the running instance, also when the bus cannot be used. False means end:
// main exits with 0 if handed_over is set and with 1 otherwise.
bool acquire_single_instance(const std::vector<std::string>& argv, bool& handed_over) {
  handed_over = false;
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    log_line(std::string("velthorne-desktop: no session bus (") + (err ? err->message : "?") +
             "); running without the single-instance check");
    if (err) g_error_free(err);
    return true;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The object is exported before the name is claimed. In the other order a second launch could
  // find the name owned but no Handover method behind it.
  guint reg = g_dbus_connection_register_object(g_bus, kObjectPath, info->interfaces[0], &kVTable, nullptr,
                                                nullptr, nullptr);
  g_dbus_node_info_unref(info);
  if (reg == 0) return true;
  // DO_NOT_QUEUE (4): either we own the name now or someone else does.
  GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) {
    log_line(std::string("velthorne-desktop: cannot claim the instance name (") + (err ? err->message : "?") +
             "); running without the single-instance check");
    if (err) g_error_free(err);
    return true;
  }
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  // With DO_NOT_QUEUE the remaining answer is 3, another process owns the name, and the code goes
  // on to hand over.
  if (code == 1 || code == 4) return true;  // primary owner / already owner

  char cwd[PATH_MAX];
  // The working directory goes along because relative paths in argv mean nothing in the other
  // process. It is empty if getcwd fails.
  Handover h{argv, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
  // Waits at most 10 seconds for the running instance to answer.
  GVariant* ok = g_dbus_connection_call_sync(g_bus, kBusName, kObjectPath, kInterface, "Handover",
                                             g_variant_new("(s)", encode_handover(h).c_str()), nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  // The name is taken but its owner did not accept, so this launch ends without starting a second
  // instance.
  if (!ok) {
    log_line(std::string("velthorne-desktop: the running instance did not take this launch: ") +
             (err ? err->message : "?"));
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(ok);
  handed_over = true;
  return false;
}

void attach_single_instance(App* app) {
  // Set before draining, so a launch that arrives during the loop goes straight to the App. Queued
  // ones follow oldest first, each removed before it is handled.
  g_app = app;
  while (!g_queued.empty()) {
    Handover h = std::move(g_queued.front());
    g_queued.pop_front();
    app->on_second_instance(h.args, h.cwd);
  }
}

void release_single_instance() {
  if (!g_bus) return;
  // Waits at most 2 seconds and ignores errors, since the bus frees the name anyway when the
  // process disconnects.
  GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kBusName),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

}  // namespace desktop::shell
