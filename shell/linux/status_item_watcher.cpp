/*
 * Keeps the item's bus name owned and registers it with the StatusNotifierWatcher, with all shared
 * state held in State. The constructor starts owning the name and watching the watcher's name.
 * Each of those callbacks calls begin(), which probes once the name is held and a watcher is
 * present. A probe reads the item's properties, then the menu layout, retrying every 100 ms, and
 * then registers. kListingGrace later, the watcher's list is read, and an unlisted item is
 * registered once more without a further check. Answers carry the epoch and a weak pointer, so
 * answers that arrive after a watcher change or after destruction are dropped.
 */
#include "shell/linux/status_item_watcher.h"

#include <unistd.h>

#include <cstdint>

#include "shell/linux/gobject_ref.h"

namespace shell::gtk {

namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The menu library exports its object from the main loop a moment after it was made.
constexpr guint kProbeRetryMs = 100;
constexpr int kProbeAttempts = 30;

// The protocol's naming scheme, "org.kde.StatusNotifierItem-<pid>-<n>", with the item's id as
// the last part: ids are unique within the app. Bus name elements allow only [A-Za-z0-9_-].
std::string item_bus_name(const std::string& item_id) {
  // Each character other than an ASCII letter, digit or underscore becomes '_'. For example, id
  // "tray.main" in process 1234 gives "org.kde.StatusNotifierItem-1234-tray_main".
  std::string suffix;
  for (char c : item_id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    suffix += allowed ? c : '_';
  }
  // An id with no characters still yields a valid last element.
  if (suffix.empty()) suffix = "item";
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + suffix;
}

bool names(const std::string& entry, const std::string& name) {
  // Matches the whole entry or the name followed by '/', so for ":1.42" the entry
  // ":1.42/StatusNotifierItem" matches and ":1.420" does not; an empty name matches nothing.
  return !name.empty() && entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '/');
}

}  // namespace

bool names_item(const std::string& entry, const std::string& bus_name, const std::string& unique_name) {
  return names(entry, bus_name) || names(entry, unique_name);
}

// Shared so that pending calls and timers can hold weak pointers and skip their work once the
// registration is gone.
struct StatusNotifierRegistration::State : std::enable_shared_from_this<State> {
  using Reply = std::function<void(State&, GVariant* reply)>;  // reply is null on failure

  Ref<GDBusConnection> connection;
  // One cancellable serves every call; stop() cancels it and it is never replaced, so calls made
  // afterwards fail at once.
  Ref<GCancellable> cancellable = Ref<GCancellable>::adopt(g_cancellable_new());
  std::string bus_name, item_path, menu_path;
  Later later;
  // Source and watch ids; zero means none is held.
  guint name_owner = 0;
  guint watcher_watch = 0;
  guint probe_timer = 0;
  bool name_acquired = false;
  std::string watcher_owner;  // empty while no watcher is on the bus
  // One per watcher owner: answers that arrive for an earlier one are dropped.
  std::uint64_t epoch = 0;
  int probe_attempts = 0;

  // Every answer comes back, a cancelled call's too, so the record is freed there.
  struct Pending {
    std::weak_ptr<State> state;
    std::uint64_t epoch;
    Reply reply;
  };

  void call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* reply_type, Reply reply) {
    // The record is owned through the raw user-data pointer until the completion callback takes it
    // back.
    auto* pending = new Pending{weak_from_this(), epoch, std::move(reply)};
    g_dbus_connection_call(
        connection.get(), destination, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Taking ownership first frees the record on every path, including stale or cancelled
          // answers.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          // The error is ignored: a failed, cancelled or wrongly typed answer arrives as null, and
          // the reply treats null as failure.
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          auto state = pending->state.lock();
          // A stale or orphaned answer runs no reply, so it also schedules no retry or
          // registration.
          if (state && state->epoch == pending->epoch) pending->reply(*state, answer);
          if (answer) g_variant_unref(answer);
        },
        pending);
  }

  void stop() {
    // Cancelling comes before releasing the name and watch, so in-flight calls complete as
    // failures.
    g_cancellable_cancel(cancellable.get());
    if (probe_timer) g_source_remove(probe_timer);
    probe_timer = 0;
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    // Zeroing the ids makes a second stop() release nothing twice.
    watcher_watch = name_owner = 0;
  }

  void begin() {
    // Bumping the epoch invalidates every pending answer, probe retry and listing check from
    // before this point.
    ++epoch;
    if (probe_timer) g_source_remove(probe_timer);
    probe_timer = 0;
    probe_attempts = 0;
    // When the watcher has vanished, begin() only invalidates the old work and waits for
    // on_watcher_appeared.
    if (name_acquired && !watcher_owner.empty()) probe();
  }

  // A host reads the item and its menu as soon as it hears of it; both must answer by then.
  void probe() {
    // Counted before the call, so probe_again() sees the attempt that just failed.
    ++probe_attempts;
    call(bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
         g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), [](State& self, GVariant* properties) {
           if (!properties) return self.probe_again();
           // GetLayout with parent 0, depth -1 (the whole tree) and no property filter; the reply
           // type makes a wrongly shaped layout count as a failure.
           self.call(self.bus_name.c_str(), self.menu_path.c_str(), kMenuInterface, "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
                     [](State& self, GVariant* layout) {
                       if (!layout) return self.probe_again();
                       self.register_item(true);
                     });
         });
  }

  // Past the last attempt the item registers all the same: shown without a menu beats unshown.
  void probe_again() {
    // The 30th failed probe registers straight away instead of scheduling another timer.
    if (probe_attempts >= kProbeAttempts) return register_item(true);
    struct Retry {
      std::weak_ptr<State> state;
      std::uint64_t epoch;
    };
    // The timer id is kept so begin() and stop() can remove it; the destroy notify frees the Retry
    // whether the source fires or is removed.
    probe_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kProbeRetryMs,
        [](gpointer data) -> gboolean {
          auto* retry = static_cast<Retry*>(data);
          if (auto state = retry->state.lock(); state && state->epoch == retry->epoch) {
            // The source removes itself by returning G_SOURCE_REMOVE, so its id is cleared before
            // probe() may store a new one.
            state->probe_timer = 0;
            state->probe();
          }
          return G_SOURCE_REMOVE;
        },
        new Retry{weak_from_this(), epoch}, [](gpointer data) { delete static_cast<Retry*>(data); });
  }

  // A refusal is treated like a silent failure: the listing tells.
  void register_item(bool check_listing) {
    // The call goes to the watcher's unique owner name, so a replacement watcher never receives a
    // registration meant for the old one; the reply is ignored.
    call(watcher_owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
         g_variant_new("(s)", bus_name.c_str()), nullptr, [](State&, GVariant*) {});
    // Only the first registration after a probe checks the listing, so each begin() leads to at
    // most one extra registration; with no `later` there is no check at all.
    if (check_listing && later) check_listing_later();
  }

  void check_listing_later() {
    std::weak_ptr<State> weak = weak_from_this();
    std::uint64_t registered_epoch = epoch;
    // kListingGrace is three seconds, counted on the app's clock rather than the GLib main loop.
    later(kListingGrace, [weak, registered_epoch] {
      auto state = weak.lock();
      if (!state || state->epoch != registered_epoch) return;
      state->call(state->watcher_owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
                  [](State& self, GVariant* reply) {
                    // A watcher without the list cannot tell; the item stays as it is.
                    if (!reply) return;
                    GVariant* items = nullptr;
                    // `items` is a new reference taken out of the variant box and released below.
                    g_variant_get(reply, "(v)", &items);
                    bool listed = false;
                    // A list that is not an array of strings leaves `listed` false, so the item
                    // registers again.
                    if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
                      // Without a unique name an empty string is passed, which names() never
                      // matches.
                      const char* unique = g_dbus_connection_get_unique_name(self.connection.get());
                      GVariantIter iter;
                      g_variant_iter_init(&iter, items);
                      const gchar* entry = nullptr;
                      while (!listed && g_variant_iter_next(&iter, "&s", &entry))
                        listed = names_item(entry, self.bus_name, unique ? unique : "");
                    }
                    g_variant_unref(items);
                    if (!listed) self.register_item(false);
                  });
    });
  }

  // GDBus gets the raw State pointer; it stays valid because stop() releases the name and watch
  // before State can be freed.
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* state = static_cast<State*>(self);
    state->name_acquired = true;
    state->begin();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* state = static_cast<State*>(self);
    // The same owner reported again keeps a probe or listing check in progress instead of
    // restarting it.
    if (state->watcher_owner == owner) return;
    state->watcher_owner = owner;
    state->begin();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* state = static_cast<State*>(self);
    state->watcher_owner.clear();
    state->begin();
  }
};

StatusNotifierRegistration::StatusNotifierRegistration(GDBusConnection* connection, const std::string& item_id,
                                                       std::string item_path, std::string menu_path, Later later)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.connection = Ref<GDBusConnection>::retain(connection);
  state.bus_name = item_bus_name(item_id);
  state.item_path = std::move(item_path);
  state.menu_path = std::move(menu_path);
  state.later = std::move(later);
  // The callbacks run from the main loop after the constructor has returned, by which time every
  // field is set.
  state.name_owner = g_bus_own_name_on_connection(connection, state.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &State::on_name_acquired, nullptr, &state, nullptr);
  state.watcher_watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &State::on_watcher_appeared, &State::on_watcher_vanished,
                                                       &state, nullptr);
}

// Only the shared State outlives this; work still queued finds its weak pointer expired.
StatusNotifierRegistration::~StatusNotifierRegistration() { state_->stop(); }

const std::string& StatusNotifierRegistration::bus_name() const { return state_->bus_name; }

}  // namespace shell::gtk
