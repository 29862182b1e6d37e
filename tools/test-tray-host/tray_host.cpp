/*
 * Starts a private dbus-daemon that becomes the process's session bus, and plays the watcher side
 * of the status-notifier protocol on it so tests can drive a tray item the way a panel would.
 * TrayHost::start exports the watcher object, subscribes to the item signals it records, and then
 * claims the watcher name. Registrations arrive through on_method_call. It either lists the item
 * and runs check_registration, or, while drops_ is positive, hands the item to read_then_drop.
 * Reads and clicks go through call, which pumps the default main context until the asynchronous
 * reply lands. The self-deleting async helpers hold a weak_ptr to alive_, so replies that arrive
 * after the host is destroyed leave its state alone.
 */
#include "tools/test-tray-host/tray_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tray_host {

namespace {

// Serves as both the bus name the host claims and the interface name it exports.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// start builds the exported interface from this XML. add_item, forget_items and read_then_drop
// emit the signals declared here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Every property a panel reads when an item registers, with its type.
constexpr std::pair<const char*, const char*> kItemProperties[] = {
    {"Category", "s"},          {"Id", "s"},
    {"Title", "s"},             {"Status", "s"},
    {"WindowId", "i"},          {"IconThemePath", "s"},
    {"IconName", "s"},          {"IconPixmap", "a(iiay)"},
    {"OverlayIconName", "s"},   {"OverlayIconPixmap", "a(iiay)"},
    {"AttentionIconName", "s"}, {"AttentionIconPixmap", "a(iiay)"},
    {"AttentionMovieName", "s"}, {"ToolTip", "(sa(iiay)ss)"},
    {"ItemIsMenu", "b"},        {"Menu", "o"},
    {"XAyatanaLabel", "s"},     {"XAyatanaLabelGuide", "s"},
};

// Returns the GError's message, or the fallback when error is null, and frees the error so callers
// can hand the message straight to shell::fail.
std::string take_error(GError* error, const char* fallback) {
  std::string message = error ? error->message : fallback;
  g_clear_error(&error);
  return message;
}

// Parses one dbusmenu layout node (id, properties, children). Keys that are not handled are
// skipped, and missing keys keep MenuEntry's defaults. The children are released unread, so only
// one level of the menu is described.
MenuEntry read_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The "@" conversions return new references, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed ("&s"), but each value is a new reference, dropped at the bottom of the
  // loop.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string name = key;
    if (name == "type") entry.type = g_variant_get_string(value, nullptr);
    else if (name == "label") entry.label = g_variant_get_string(value, nullptr);
    else if (name == "enabled") entry.enabled = g_variant_get_boolean(value);
    else if (name == "visible") entry.visible = g_variant_get_boolean(value);
    else if (name == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
    else if (name == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
    else if (name == "shortcut") {
      // A shortcut is an array of key combinations, each an array of key names; for example
      // [["Control","q"]] yields one combination of two keys.
      GVariantIter outer;
      g_variant_iter_init(&outer, value);
      GVariant* combination = nullptr;
      while ((combination = g_variant_iter_next_value(&outer))) {
        std::vector<std::string> keys;
        GVariantIter inner;
        g_variant_iter_init(&inner, combination);
        const gchar* key_name = nullptr;
        while (g_variant_iter_next(&inner, "&s", &key_name)) keys.emplace_back(key_name);
        entry.shortcut.push_back(std::move(keys));
        g_variant_unref(combination);
      }
    }
    g_variant_unref(value);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

// A session bus that starts no service: with the machine's session configuration it would start
// a desktop's portals and the like on demand, and the tests decide themselves which peers there are.
constexpr const char* kBusConfiguration = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_message_size">1000000000</limit>
</busconfig>
)";

}  // namespace

// Writes the bus configuration to a temporary file and spawns dbus-daemon on it, then reads the
// address the daemon prints. The file is deleted on every path once the daemon has read it or
// failed. The address is exported so later session-bus lookups in this process, such as
// TrayHost::start, reach this bus.
shell::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  gchar* config_path = nullptr;
  GError* error = nullptr;
  // g_file_open_tmp replaces the XXXXXX with a unique suffix and creates the file in the temporary
  // directory.
  gint config_fd = g_file_open_tmp("private-bus-XXXXXX.conf", &config_path, &error);
  if (config_fd < 0) return shell::fail(take_error(error, "the bus configuration cannot be written"));
  std::string config_file = config_path;
  g_free(config_path);
  // A short write counts as a failure, because a truncated configuration would not parse.
  bool written = write(config_fd, kBusConfiguration, std::strlen(kBusConfiguration)) ==
                 static_cast<ssize_t>(std::strlen(kBusConfiguration));
  close(config_fd);
  if (!written) {
    unlink(config_file.c_str());
    return shell::fail("the bus configuration cannot be written");
  }
  std::string config_option = "--config-file=" + config_file;
  // --print-address=1 makes the daemon write its address to stdout, which is the pipe read below.
  // --nofork keeps the daemon as the spawned pid, so kill and waitpid reach it.
  gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(config_option.c_str()),
                   const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
  GPid pid = 0;
  gint out_fd = -1;
  // The daemon must not outlive a test that crashes. Its parent has to be this process, not
  // GLib's intermediate child (which exits at once), hence DO_NOT_REAP_CHILD and waitpid.
  GSpawnChildSetupFunc stop_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
  // Only stdout is piped; the daemon's stderr is discarded.
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
  bool spawned = g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, stop_with_parent, nullptr, &pid, nullptr,
                                          &out_fd, nullptr, &error);
  if (!spawned) {
    unlink(config_file.c_str());
    return shell::fail(take_error(error, "dbus-daemon cannot be started"));
  }
  std::string address;
  char c = 0;
  while (read(out_fd, &c, 1) == 1 && c != '\n') address += c;
  close(out_fd);
  // The daemon has read its configuration once it prints its address.
  unlink(config_file.c_str());
  // No address means the daemon did not come up, so it is terminated and reaped before failing.
  if (address.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return shell::fail("dbus-daemon printed no address");
  }
  // The last argument 1 overwrites any session bus address the process inherited.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return std::unique_ptr<PrivateBus>(new PrivateBus(pid, address));
}

// SIGTERM, then a blocking waitpid. The wait reaps the daemon because it was spawned with
// DO_NOT_REAP_CHILD.
PrivateBus::~PrivateBus() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// Looks up the session bus address, which honours DBUS_SESSION_BUS_ADDRESS as set by PrivateBus,
// and opens a private connection instead of the shared one. On any early return the half-built
// host is destroyed, and its destructor skips the ids that are still zero.
shell::Result<std::unique_ptr<TrayHost>> TrayHost::start(std::chrono::milliseconds limit) {
  std::unique_ptr<TrayHost> host(new TrayHost());
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return shell::fail(take_error(error, "no session bus"));
  // MESSAGE_BUS_CONNECTION makes GLib register with the bus and obtain a unique name, which owning
  // the watcher name requires.
  host->connection_ = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!host->connection_) return shell::fail(take_error(error, "cannot connect to the session bus"));

  // Static because GLib keeps the pointer for as long as the object is registered. No set_property
  // handler is given, so the watcher's properties cannot be written.
  static const GDBusInterfaceVTable vtable{&TrayHost::on_method_call, &TrayHost::on_get_property, nullptr, {}};
  // The node info can be released right after registering, because the registration keeps its own
  // reference to the interface info.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  host->registration_id_ = g_dbus_connection_register_object(
      host->connection_, "/StatusNotifierWatcher", g_dbus_node_info_lookup_interface(node, kWatcher), &vtable,
      host.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!host->registration_id_) return shell::fail(take_error(error, "cannot export the watcher"));

  // Any sender and path. Only the label is recorded; the guide argument is read and ignored.
  host->label_subscription_ = g_dbus_connection_signal_subscribe(
      host->connection_, nullptr, kItemInterface, "XAyatanaNewLabel", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        const gchar* label = nullptr;
        const gchar* guide = nullptr;
        g_variant_get(parameters, "(&s&s)", &label, &guide);
        static_cast<TrayHost*>(self)->labels_seen_.emplace_back(label);
      },
      host.get(), nullptr);

  // Captureless, so it converts to a C callback. Its user data is the address of the counter
  // field, which is why the destructor unsubscribes before the host's memory goes.
  auto count_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer counter) { ++*static_cast<std::size_t*>(counter); };
  host->tooltip_subscription_ =
      g_dbus_connection_signal_subscribe(host->connection_, nullptr, kItemInterface, "NewToolTip", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, count_signal, &host->tooltip_signals_, nullptr);
  // The arg0 match on the item interface keeps the watcher's own list announcements and other
  // interfaces' changes out of property_changes_.
  host->properties_subscription_ = g_dbus_connection_signal_subscribe(
      host->connection_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, kItemInterface,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        GVariantIter* changed = nullptr;
        // The nullptr targets skip the interface name and the invalidated list; only the changed
        // names are collected.
        g_variant_get(parameters, "(&sa{sv}as)", nullptr, &changed, nullptr);
        std::vector<std::string> names;
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_loop(changed, "{&sv}", &name, &value)) names.emplace_back(name);
        g_variant_iter_free(changed);
        static_cast<TrayHost*>(self)->property_changes_.push_back(std::move(names));
      },
      host.get(), nullptr);
  host->icon_subscription_ =
      g_dbus_connection_signal_subscribe(host->connection_, nullptr, kItemInterface, "NewIcon", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, count_signal, &host->icon_signals_, nullptr);

  // Without replacement flags, an existing owner keeps the name and the lost callback fires
  // instead.
  host->name_owner_ = g_bus_own_name_on_connection(
      host->connection_, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->name_owned_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->name_lost_ = true; },
      host.get(), nullptr);
  TrayHost* raw = host.get();
  // Both ownership callbacks run from the default context that wait_until pumps. A timeout and a
  // lost name both fail the start.
  if (!wait_until([raw] { return raw->name_owned_ || raw->name_lost_; }, limit) || !host->name_owned_)
    return shell::fail("org.kde.StatusNotifierWatcher is owned by someone else");
  return host;
}

// Answers held registrations, stops the name watches, releases the name and subscriptions, and
// unregisters the object. The connection is flushed before closing so that queued replies and
// signals still go out.
TrayHost::~TrayHost() {
  // Answers every held RegisterStatusNotifierItem, so the items are not left waiting for their
  // call timeout.
  hold_replies(false);
  for (auto& item : items_) g_bus_unwatch_name(item.watch);
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (label_subscription_) g_dbus_connection_signal_unsubscribe(connection_, label_subscription_);
  for (guint subscription : {tooltip_subscription_, icon_subscription_, properties_subscription_})
    if (subscription) g_dbus_connection_signal_unsubscribe(connection_, subscription);
  *alive_ = false;
  if (registration_id_) g_dbus_connection_unregister_object(connection_, registration_id_);
  if (connection_) {
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

// Checks done before the deadline, so a condition already true succeeds even with a zero limit.
// Each pass dispatches at most one ready source without blocking. When nothing was ready it sleeps
// 1 ms instead of spinning.
bool TrayHost::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Each entry is the bus name directly followed by the path, e.g. ":1.5" and "/StatusNotifierItem"
// give ":1.5/StatusNotifierItem".
std::vector<std::string> TrayHost::items() const {
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(item.bus_name + item.path);
  return out;
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) {
  return wait_until([this] { return !items_.empty(); }, limit);
}

// A repeated bus name and path pair is ignored and announces nothing. A new item gets a name
// watch, and then StatusNotifierItemRegistered and the new list are emitted, in that order.
void TrayHost::add_item(const std::string& bus_name, const std::string& path) {
  for (const auto& item : items_)
    if (item.bus_name == bus_name && item.path == path) return;
  Item item{bus_name, path, 0};
  item.watch = g_bus_watch_name_on_connection(
      connection_, bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar* name, gpointer self) {
        auto* host = static_cast<TrayHost*>(self);
        // Drops every item with the vanished bus name, whatever its path.
        std::erase_if(host->items_, [&](Item& gone) {
          if (gone.bus_name != name) return false;
          // Removing the watch from inside its own callback is allowed; GLib defers the free.
          g_bus_unwatch_name(gone.watch);
          return true;
        });
      },
      this, nullptr);
  items_.push_back(std::move(item));
  g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", kWatcher,
                                "StatusNotifierItemRegistered", g_variant_new("(s)", (bus_name + path).c_str()),
                                nullptr);
  announce_list();
}

// Matches the concatenated "bus-name/object-path" form and stops that item's watch. It emits
// nothing; the callers decide what to announce.
void TrayHost::remove_item(const std::string& entry) {
  std::erase_if(items_, [&](const Item& item) {
    if (item.bus_name + item.path != entry) return false;
    g_bus_unwatch_name(item.watch);
    return true;
  });
}

// Emits PropertiesChanged for the watcher interface, carrying only the rebuilt
// RegisteredStatusNotifierItems list in registration order.
void TrayHost::announce_list() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items()) g_variant_builder_add(&list, "s", item.c_str());
  g_variant_builder_add(&changed, "{sv}", "RegisteredStatusNotifierItems", g_variant_builder_end(&list));
  g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", g_variant_new("(sa{sv}as)", kWatcher, &changed, nullptr),
                                nullptr);
}

// Works on a snapshot, because remove_item shrinks items_. The unregistered notice emits one
// StatusNotifierItemUnregistered per item and then one list announcement. list_changed emits only
// the announcement, and none stays silent.
void TrayHost::forget_items(Notice notice) {
  std::vector<std::string> gone = items();
  for (const auto& entry : gone) {
    remove_item(entry);
    if (notice == Notice::unregistered)
      g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", kWatcher,
                                    "StatusNotifierItemUnregistered", g_variant_new("(s)", entry.c_str()), nullptr);
  }
  if (notice != Notice::none) announce_list();
}

// On release, std::exchange empties held_ before answering, so each invocation is returned exactly
// once, in arrival order, with an empty reply.
void TrayHost::hold_replies(bool hold) {
  holding_ = hold;
  if (hold) return;
  for (GDBusMethodInvocation* invocation : std::exchange(held_, {}))
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// What GNOME's AppIndicator extension reads of an item whose proxy it then fails to make: the
// proxy's GetAll, then the two properties it needs, twice.
void TrayHost::read_then_drop(const std::string& bus_name, const std::string& path, Notice notice) {
  // With a notice the item is listed and announced before the reads start. Without one it never
  // enters items_ and gets no name watch.
  if (notice != Notice::none) add_item(bus_name, path);
  // Heap-allocated and self-deleting. Each reply callback calls next again, so the five reads go
  // out strictly one after another.
  struct Reading {
    std::weak_ptr<bool> alive;
    TrayHost* host;
    std::string bus_name, path;
    Notice notice;
    std::size_t step = 0;
    void next(GDBusConnection* connection) {
      // nullptr stands for GetAll. After the fifth reply step equals five and the item is dropped.
      static constexpr const char* reads[] = {nullptr, "Id", "Menu", "Id", "Menu"};
      // The host is gone, so the chain ends without touching it.
      if (alive.expired()) return finish();
      if (step == std::size(reads)) {
        TrayHost& watcher = *host;
        ++watcher.dropped_;
        if (notice != Notice::none) {
          std::vector<std::string> listed = watcher.items();
          std::string entry = bus_name + path;
          // The item may already have vanished or been forgotten meanwhile. Then nothing is
          // emitted, but dropped_ still counts it.
          if (std::ranges::find(listed, entry) != listed.end()) {
            watcher.remove_item(entry);
            if (notice == Notice::unregistered)
              g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kWatcher,
                                            "StatusNotifierItemUnregistered", g_variant_new("(s)", entry.c_str()),
                                            nullptr);
            watcher.announce_list();
          }
        }
        return finish();
      }
      // step advances before the call, so the reply callback sees the next index.
      const char* property = reads[step++];
      GVariant* parameters = property ? g_variant_new("(ss)", kItemInterface, property)
                                      : g_variant_new("(s)", kItemInterface);
      // Replies and errors alike just advance the chain; errors are discarded by passing no
      // GError.
      g_dbus_connection_call(
          connection, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", property ? "Get" : "GetAll",
          parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply) g_variant_unref(reply);
            static_cast<Reading*>(data)->next(G_DBUS_CONNECTION(source));
          },
          this);
    }
    void finish() { delete this; }
  };
  (new Reading{alive_, this, bus_name, path, notice})->next(connection_);
}

// Both watcher methods take one string. RegisterStatusNotifierHost and any method other than
// RegisterStatusNotifierItem only get an empty reply.
void TrayHost::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // Items name either their bus name (object at the default path) or their object path.
    std::string bus_name = service[0] == '/' ? sender : service;
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    // Counts every registration, including the dropped ones.
    ++host->registrations_;
    // A pending drop takes precedence, so dropped registrations get no check_registration.
    if (host->drops_ > 0) {
      --host->drops_;
      host->read_then_drop(bus_name, path, host->drop_notice_);
    } else {
      host->add_item(bus_name, path);
      host->check_registration(bus_name, path);
    }
    // Holding applies to kept and dropped registrations alike; the invocation stays in held_ until
    // hold_replies(false).
    if (host->holding_) {
      host->held_.push_back(invocation);
      return;
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// As a panel does on a registration: every property at once, then the menu it names. The
// calls go out before the registration is answered, so they see the item as it was then.
void TrayHost::check_registration(const std::string& bus_name, const std::string& path) {
  // Collects the result across two asynchronous calls and deletes itself. The result is recorded
  // only if the host still exists.
  struct Check {
    std::weak_ptr<bool> alive;
    TrayHost* host;
    std::string bus_name;
    RegistrationCheck result;
    void finish() {
      if (!alive.expired()) host->checks_.push_back(std::move(result));
      delete this;
    }
  };
  // The result starts with the item named "bus-name/object-path" and nothing unreadable.
  auto* check = new Check{alive_, this, bus_name, {bus_name + path, {}}};
  // A reply not shaped (a{sv}) counts as no reply. Every listed property is then unreadable, and
  // "menu" is added.
  g_dbus_connection_call(
      connection_, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* check = static_cast<Check*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        std::string menu_path;
        GVariant* properties = reply ? g_variant_get_child_value(reply, 0) : nullptr;
        // A property that is absent, or served with another type than listed, is unreadable; for
        // example, WindowId served as "u" would be listed.
        for (auto [name, type] : kItemProperties) {
          GVariant* value = properties ? g_variant_lookup_value(properties, name, G_VARIANT_TYPE(type)) : nullptr;
          if (!value) {
            check->result.unreadable.emplace_back(name);
            continue;
          }
          if (std::string_view(name) == "Menu") menu_path = g_variant_get_string(value, nullptr);
          g_variant_unref(value);
        }
        if (properties) g_variant_unref(properties);
        if (reply) g_variant_unref(reply);
        // Without a menu path "menu" is unreadable. If the host is gone, the GetLayout call is
        // skipped either way.
        if (menu_path.empty() || check->alive.expired()) {
          if (menu_path.empty()) check->result.unreadable.emplace_back("menu");
          return check->finish();
        }
        // Parent 0, depth -1 and no property filter ask for the whole tree. Any failure marks
        // "menu" unreadable.
        g_dbus_connection_call(
            G_DBUS_CONNECTION(source), check->bus_name.c_str(), menu_path.c_str(), kMenuInterface, "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* check = static_cast<Check*>(data);
              GVariant* layout = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              if (layout) g_variant_unref(layout);
              else check->result.unreadable.emplace_back("menu");
              check->finish();
            },
            check);
      },
      check);
}

// The item list is counted and rebuilt on every read. IsStatusNotifierHostRegistered is always
// true, and any other property, i.e. ProtocolVersion, reads as 0.
GVariant* TrayHost::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  std::string property = name;
  if (property == "RegisteredStatusNotifierItems") {
    ++host->list_reads_;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : host->items()) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// Issues the call asynchronously and pumps until it completes. The callback's copy of the
// shared_ptr keeps Pending alive, so a callback that arrives after the 10 s guard gave up writes
// into live memory, not a dead frame. A null reply_type accepts any reply; the caller owns the
// returned reply.
shell::Result<GVariant*> TrayHost::call(const std::string& bus_name, const std::string& path, const char* interface,
                                        const char* method, GVariant* parameters, const GVariantType* reply_type) {
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  auto pending = std::make_shared<Pending>();
  // Freed by the callback once it has stored the outcome.
  auto* keep = new std::shared_ptr<Pending>(pending);
  g_dbus_connection_call(
      connection_, bus_name.c_str(), path.c_str(), interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
        GError* error = nullptr;
        (*pending)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!(*pending)->reply) (*pending)->error = take_error(error, "call failed");
        (*pending)->done = true;
        delete pending;
      },
      keep);
  // The D-Bus timeout above ends the call; this limit only guards against a lost callback.
  if (!wait_until([&] { return pending->done; }, std::chrono::seconds(10))) return shell::fail("no reply");
  // Carries GLib's error message, or "call failed" when none was given.
  if (!pending->reply) return shell::fail(pending->error);
  return pending->reply;
}

// Returns a copy of the earliest registered item.
shell::Result<TrayHost::Item> TrayHost::first_item() const {
  if (items_.empty()) return shell::fail("no item registered");
  return items_.front();
}

// Get on the first item's interface, unwrapped from its "(v)" box; the caller releases the value.
shell::Result<GVariant*> TrayHost::property(const std::string& name) {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto reply = call(item->bus_name, item->path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name.c_str()), G_VARIANT_TYPE("(v)"));
  if (!reply) return reply;
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

shell::Result<std::string> TrayHost::string_property(const std::string& name) {
  auto value = property(name);
  if (!value) return shell::fail(value.error());
  // Any other type yields an empty string, not a failure.
  std::string out = g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(*value, nullptr)
                        : "";
  g_variant_unref(*value);
  return out;
}

shell::Result<bool> TrayHost::bool_property(const std::string& name) {
  auto value = property(name);
  if (!value) return shell::fail(value.error());
  // A value that is not a boolean reads as false.
  bool out = g_variant_is_of_type(*value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(*value);
  g_variant_unref(*value);
  return out;
}

// Converts each (width, height, bytes) entry into an IconPixmap. The bytes are copied as served,
// with no check of their length against the size.
shell::Result<std::vector<IconPixmap>> TrayHost::icon() {
  auto value = property("IconPixmap");
  if (!value) return shell::fail(value.error());
  std::vector<IconPixmap> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, *value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    out.push_back({width, height, std::vector<std::uint8_t>(data, data + size)});
    g_variant_unref(bytes);
  }
  g_variant_unref(*value);
  return out;
}

shell::Result<std::string> TrayHost::tooltip_title() {
  auto value = property("ToolTip");
  if (!value) return shell::fail(value.error());
  const gchar* title = "";
  // ToolTip is (icon name, pixmaps, title, description); child 2 is the title. Any other type
  // yields "".
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE("(sa(iiay)ss)")))
    g_variant_get_child(*value, 2, "&s", &title);
  std::string out = title;
  g_variant_unref(*value);
  return out;
}

shell::Result<std::string> TrayHost::tooltip_description() {
  auto value = property("ToolTip");
  if (!value) return shell::fail(value.error());
  const gchar* description = "";
  // Child 3 is the description.
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE("(sa(iiay)ss)"))) g_variant_get_child(*value, 3, "&s", &description);
  std::string out = description;
  g_variant_unref(*value);
  return out;
}

// Reads the Menu path anew and fetches the whole layout. It returns only the root's direct
// children; for example, a root holding "Open", a separator and "Quit" gives three entries,
// without any submenu's entries.
shell::Result<std::vector<MenuEntry>> TrayHost::menu() {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto path = string_property("Menu");
  if (!path) return shell::fail(path.error());
  auto reply = call(item->bus_name, *path, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                    G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!reply) return shell::fail(reply.error());
  std::vector<MenuEntry> entries;
  // Child 1 of the reply is the root node, and child 2 of the root is its array of children.
  GVariant* root = g_variant_get_child_value(*reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    entries.push_back(read_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return entries;
}

// Sends a dbusmenu "clicked" Event with int32 0 as its data and timestamp 0, to the menu path
// re-read from the item.
shell::Result<void> TrayHost::click_id(std::int32_t id) {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto path = string_property("Menu");
  if (!path) return shell::fail(path.error());
  auto reply = call(item->bus_name, *path, kMenuInterface, "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return shell::fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

// The label must match exactly, mnemonic underscores included: "_Quit" will not match "Quit". The
// first match wins.
shell::Result<void> TrayHost::click(const std::string& label) {
  auto entries = menu();
  if (!entries) return shell::fail(entries.error());
  for (const auto& entry : *entries)
    if (entry.label == label) return click_id(entry.id);
  return shell::fail("no menu entry labelled " + label);
}

// Calls the item's Activate with the given coordinates on the first item.
shell::Result<void> TrayHost::activate(std::int32_t x, std::int32_t y) {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto reply = call(item->bus_name, item->path, kItemInterface, "Activate", g_variant_new("(ii)", x, y), nullptr);
  if (!reply) return shell::fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Passes the token through the item's ProvideXdgActivationToken method.
shell::Result<void> TrayHost::provide_activation_token(const std::string& token) {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto reply = call(item->bus_name, item->path, kItemInterface, "ProvideXdgActivationToken",
                    g_variant_new("(s)", token.c_str()), nullptr);
  if (!reply) return shell::fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Calls the item's ContextMenu with the given coordinates on the first item.
shell::Result<void> TrayHost::context_menu(std::int32_t x, std::int32_t y) {
  auto item = first_item();
  if (!item) return shell::fail(item.error());
  auto reply = call(item->bus_name, item->path, kItemInterface, "ContextMenu", g_variant_new("(ii)", x, y), nullptr);
  if (!reply) return shell::fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

}  // namespace tray_host
