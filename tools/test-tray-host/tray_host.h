#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/result.h"

namespace tray_host {

// A private message bus for one test process (so parallel tests never share a watcher name).
// It becomes the process's session bus; the daemon is stopped with the object.
class PrivateBus {
 public:
  static shell::Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();
  const std::string& address() const { return address_; }

 private:
  PrivateBus(GPid pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  GPid pid_;
  std::string address_;
};

struct MenuEntry {
  std::int32_t id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;             // as served, mnemonic underscores included
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark" for check items
  std::int32_t toggle_state = -1;
  std::vector<std::vector<std::string>> shortcut;
};

struct IconPixmap {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// What the host could read of an item right after it registered, as a panel does then.
struct RegistrationCheck {
  std::string item;                     // "bus-name/object-path"
  std::vector<std::string> unreadable;  // item properties missing or of the wrong type, or "menu"
};

// What a panel does with status items, in the smallest form: it owns
// org.kde.StatusNotifierWatcher, accepts registrations, reads an item's properties and menu,
// clicks menu entries and activates the item. Every call pumps the calling thread's default main
// context until its reply arrives, so an item served by the same thread keeps answering.
class TrayHost {
 public:
  // Connects on its own connection to the session bus and claims the watcher name.
  static shell::Result<std::unique_ptr<TrayHost>> start(std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Pumps the default main context until `done` holds; false when the limit passed first.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Registered items as "bus-name/object-path", in registration order; gone ones are dropped.
  std::vector<std::string> items() const;
  std::size_t registrations() const { return registrations_; }
  // How often an item asked for the RegisteredStatusNotifierItems list.
  std::size_t list_reads() const { return list_reads_; }
  bool wait_for_item(std::chrono::milliseconds limit);

  // The first registered item.
  shell::Result<std::string> string_property(const std::string& name);
  shell::Result<bool> bool_property(const std::string& name);
  shell::Result<std::vector<IconPixmap>> icon();
  shell::Result<std::string> tooltip_title();
  shell::Result<std::vector<MenuEntry>> menu();
  // Sends "clicked" for the first entry with this label (as served).
  shell::Result<void> click(const std::string& label);
  shell::Result<void> click_id(std::int32_t id);
  shell::Result<void> activate(std::int32_t x, std::int32_t y);
  // Plasma's host hands the item a token before each Activate.
  shell::Result<void> provide_activation_token(const std::string& token);
  shell::Result<void> context_menu(std::int32_t x, std::int32_t y);
  // XAyatanaNewLabel signals seen so far, in order.
  std::vector<std::string> labels_seen() const { return labels_seen_; }
  shell::Result<std::string> tooltip_description();
  // NewToolTip and NewIcon signals seen so far.
  std::size_t tooltip_signals() const { return tooltip_signals_; }
  std::size_t icon_signals() const { return icon_signals_; }
  // The properties each of the item's PropertiesChanged signals named, in order.
  std::vector<std::vector<std::string>> property_changes() const { return property_changes_; }

  // One per registration of an item the host kept, in order, once it has read the item and
  // its menu.
  const std::vector<RegistrationCheck>& registration_checks() const { return checks_; }

  // How a watcher lets an item go: GNOME's AppIndicator extension sends
  // StatusNotifierItemUnregistered and then the list's PropertiesChanged; a watcher may also
  // only announce the new list, or say nothing.
  enum class Notice { unregistered, list_changed, none };
  // The next `count` registrations go as they go when GNOME's AppIndicator extension fails to
  // make its proxy for an item: the registration is answered, the item read (GetAll, then Id
  // and Menu twice) and then dropped. With a notice the item is listed until it is dropped;
  // without one it is never listed.
  void drop_registrations(std::size_t count, Notice notice = Notice::unregistered) {
    drops_ = count;
    drop_notice_ = notice;
  }
  // Items dropped that way so far.
  std::size_t dropped() const { return dropped_; }
  // Lets every listed item go, with this notice.
  void forget_items(Notice notice);
  // While held, registrations are taken (an item is listed at once) but answered only when
  // released, as GNOME's extension answers only once the shell has started.
  void hold_replies(bool hold);

 private:
  TrayHost() = default;
  struct Item {
    std::string bus_name;
    std::string path;
    guint watch = 0;
  };
  shell::Result<GVariant*> call(const std::string& bus_name, const std::string& path, const char* interface,
                                const char* method, GVariant* parameters, const GVariantType* reply_type);
  shell::Result<GVariant*> property(const std::string& name);
  shell::Result<Item> first_item() const;
  void add_item(const std::string& bus_name, const std::string& path);
  void remove_item(const std::string& entry);
  void announce_list();
  void check_registration(const std::string& bus_name, const std::string& path);
  void read_then_drop(const std::string& bus_name, const std::string& path, Notice notice);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer self);

  GDBusConnection* connection_ = nullptr;
  guint name_owner_ = 0;
  guint registration_id_ = 0;
  guint label_subscription_ = 0;
  bool name_owned_ = false;
  bool name_lost_ = false;
  std::vector<Item> items_;
  std::size_t registrations_ = 0;
  std::size_t list_reads_ = 0;
  std::vector<std::string> labels_seen_;
  guint tooltip_subscription_ = 0;
  guint icon_subscription_ = 0;
  guint properties_subscription_ = 0;
  std::vector<std::vector<std::string>> property_changes_;
  std::size_t tooltip_signals_ = 0;
  std::size_t icon_signals_ = 0;
  std::size_t drops_ = 0;
  Notice drop_notice_ = Notice::unregistered;
  std::size_t dropped_ = 0;
  bool holding_ = false;
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<RegistrationCheck> checks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tray_host
