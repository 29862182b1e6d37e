#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace shell::gtk {

// Owns the item's well-known bus name and keeps it registered with org.kde.StatusNotifierWatcher
// and listed by it. The first registration waits until the name is ours, a watcher is on the
// bus and the item and its menu answer on the bus. A host can accept an item and still fail to
// set it up (GNOME's AppIndicator extension drops about one fresh item in five), so after each
// registration the watcher's list is looked at, and when it leaves the item out, or says later
// that it dropped it, the item registers again: one registration at a time, each wait twice the
// one before, up to a longest one, for as long as the item lives. A new watcher owner (a panel
// restart) starts again from the first wait. With no watcher the item simply waits.
class StatusNotifierRegistration {
 public:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr std::chrono::milliseconds kFirstWait{500};
  static constexpr std::chrono::milliseconds kLongestWait{30'000};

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
