#pragma once

#include <gio/gio.h>

#include <string>

namespace shell::gtk {

// Owns the item's well-known bus name and registers it with org.kde.StatusNotifierWatcher:
// once the name is ours and a watcher is on the bus, and again whenever the watcher's owner
// changes (a panel restart). With no watcher the item simply waits.
class StatusNotifierRegistration {
 public:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

  StatusNotifierRegistration(GDBusConnection* connection, const std::string& item_id);
  ~StatusNotifierRegistration();
  StatusNotifierRegistration(const StatusNotifierRegistration&) = delete;
  StatusNotifierRegistration& operator=(const StatusNotifierRegistration&) = delete;

  const std::string& bus_name() const { return bus_name_; }

 private:
  void register_if_ready();
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);

  GDBusConnection* connection_;  // strong reference
  GCancellable* cancellable_;
  std::string bus_name_;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
};

}  // namespace shell::gtk
