#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace shell::gtk {

// Owns the item's well-known bus name and registers it with org.kde.StatusNotifierWatcher:
// once the name is ours, a watcher is on the bus and the item and its menu answer on the bus,
// and again whenever the watcher's owner changes (a panel restart). A watcher that does not
// list the item a few seconds after it was registered gets one more registration (a host can
// fail to set the item up and say nothing). With no watcher the item simply waits.
class StatusNotifierRegistration {
 public:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr std::chrono::seconds kListingGrace{3};

  // Runs `work` on the main thread once `delay` has passed on the app's clock.
  using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

  StatusNotifierRegistration(GDBusConnection* connection, const std::string& item_id, std::string item_path,
                             std::string menu_path, Later later);
  ~StatusNotifierRegistration();
  StatusNotifierRegistration(const StatusNotifierRegistration&) = delete;
  StatusNotifierRegistration& operator=(const StatusNotifierRegistration&) = delete;

  const std::string& bus_name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a watcher's RegisteredStatusNotifierItems entry names the item: watchers keep the
// name it registered with, or the sender's unique name, either alone or followed by the path.
bool names_item(const std::string& entry, const std::string& bus_name, const std::string& unique_name);

}  // namespace shell::gtk
