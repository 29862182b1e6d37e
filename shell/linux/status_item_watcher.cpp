#include "shell/linux/status_item_watcher.h"

#include <unistd.h>

namespace shell::gtk {

namespace {

// The protocol's naming scheme, "org.kde.StatusNotifierItem-<pid>-<n>", with the item's id as
// the last part: ids are unique within the app. Bus name elements allow only [A-Za-z0-9_-].
std::string item_bus_name(const std::string& item_id) {
  std::string suffix;
  for (char c : item_id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    suffix += allowed ? c : '_';
  }
  if (suffix.empty()) suffix = "item";
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + suffix;
}

}  // namespace

StatusNotifierRegistration::StatusNotifierRegistration(GDBusConnection* connection, const std::string& item_id)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      cancellable_(g_cancellable_new()),
      bus_name_(item_bus_name(item_id)) {
  name_owner_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             &StatusNotifierRegistration::on_name_acquired, nullptr, this, nullptr);
  watcher_watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &StatusNotifierRegistration::on_watcher_appeared,
                                                  &StatusNotifierRegistration::on_watcher_vanished, this, nullptr);
}

StatusNotifierRegistration::~StatusNotifierRegistration() {
  g_cancellable_cancel(cancellable_);
  g_bus_unwatch_name(watcher_watch_);
  g_bus_unown_name(name_owner_);
  g_object_unref(cancellable_);
  g_object_unref(connection_);
}

void StatusNotifierRegistration::register_if_ready() {
  if (!name_acquired_ || !watcher_present_) return;
  // The outcome is not needed: a watcher that refuses us leaves the item unshown, and a new
  // watcher triggers a new attempt.
  g_dbus_connection_call(connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply) g_variant_unref(reply);
                         },
                         nullptr);
}

void StatusNotifierRegistration::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* registration = static_cast<StatusNotifierRegistration*>(self);
  registration->name_acquired_ = true;
  registration->register_if_ready();
}

void StatusNotifierRegistration::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* registration = static_cast<StatusNotifierRegistration*>(self);
  registration->watcher_present_ = true;
  registration->register_if_ready();
}

void StatusNotifierRegistration::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<StatusNotifierRegistration*>(self)->watcher_present_ = false;
}

}  // namespace shell::gtk
