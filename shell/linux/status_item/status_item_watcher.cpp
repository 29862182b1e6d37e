#include "shell/linux/status_item/status_item_watcher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "shell/core/start_timeline.h"
#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kListProperty = "RegisteredStatusNotifierItems";
// The menu library exports its object from the main loop a moment after it was made.
constexpr guint kProbeRetryMs = 100;
constexpr int kProbeAttempts = 30;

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

// The wait before the look that follows `waits` earlier ones: twice the one before.
std::chrono::milliseconds wait_before_look(unsigned int waits) {
  auto wait = StatusNotifierRegistration::kFirstWait;
  for (unsigned int i = 0; i < waits && wait < StatusNotifierRegistration::kLongestWait; ++i) wait *= 2;
  return std::min(wait, StatusNotifierRegistration::kLongestWait);
}

bool names(const std::string& entry, const std::string& name) {
  return !name.empty() && entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '/');
}

}  // namespace

bool names_item(const std::string& entry, const std::string& bus_name, const std::string& unique_name) {
  return names(entry, bus_name) || names(entry, unique_name);
}

struct StatusNotifierRegistration::State : std::enable_shared_from_this<State> {
  // `reply` is null on failure, and `error` says why.
  using Reply = std::function<void(State&, GVariant* reply, const GError* error)>;

  // What the registration is doing with the current watcher.
  enum class Phase {
    idle,         // no name or no watcher yet, or a watcher that shows no list
    probing,      // waiting for the item and its menu to answer
    registering,  // RegisterStatusNotifierItem sent, not answered yet
    waiting,      // before the next look at the watcher's list
    looking,      // reading the watcher's list
    listed,       // the list named the item at the last look
  };

  Ref<GDBusConnection> connection;
  Ref<GCancellable> cancellable = Ref<GCancellable>::adopt(g_cancellable_new());
  std::string bus_name, item_path, menu_path;
  Later later;
  guint name_owner = 0;
  guint watcher_watch = 0;
  guint probe_timer = 0;
  guint unregistered_subscription = 0;
  guint list_subscription = 0;
  bool name_acquired = false;
  std::string watcher_owner;  // empty while no watcher is on the bus
  // One per watcher owner: answers and timers that come back for an earlier one are dropped.
  std::uint64_t epoch = 0;
  Phase phase = Phase::idle;
  int probe_attempts = 0;
  unsigned int waits = 0;  // waits before a look, since this watcher owner appeared

  // Every answer comes back, a cancelled call's too, so the record is freed there.
  struct Pending {
    std::weak_ptr<State> state;
    std::uint64_t epoch;
    Reply reply;
  };

  void call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* reply_type, Reply reply) {
    auto* pending = new Pending{weak_from_this(), epoch, std::move(reply)};
    g_dbus_connection_call(
        connection.get(), destination, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto state = pending->state.lock();
          if (state && state->epoch == pending->epoch) pending->reply(*state, answer, error);
          if (answer) g_variant_unref(answer);
          g_clear_error(&error);
        },
        pending);
  }

  void stop() {
    g_cancellable_cancel(cancellable.get());
    if (probe_timer) g_source_remove(probe_timer);
    probe_timer = 0;
    unfollow_watcher();
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    watcher_watch = name_owner = 0;
  }

  void begin() {
    ++epoch;
    if (probe_timer) g_source_remove(probe_timer);
    probe_timer = 0;
    probe_attempts = 0;
    waits = 0;
    phase = Phase::idle;
    unfollow_watcher();
    if (watcher_owner.empty()) return;
    follow_watcher();
    if (name_acquired) {
      phase = Phase::probing;
      probe();
    }
  }

  // A host reads the item and its menu as soon as it hears of it; both must answer by then.
  // Both are asked at once, so that a busy main thread delays the registration only once.
  void probe() {
    ++probe_attempts;
    struct Answers {
      int count = 0;
      bool all_read = true;
    };
    auto answers = std::make_shared<Answers>();
    auto answered = [answers](State& self, bool read, const char* step) {
      if (read) mark_start_step(step);
      answers->all_read = answers->all_read && read;
      if (++answers->count < 2) return;
      if (answers->all_read) self.register_item();
      else self.probe_again();
    };
    call(bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
         g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"),
         [answered](State& self, GVariant* properties, const GError*) {
           answered(self, properties != nullptr, "status item: the item answered");
         });
    call(bus_name.c_str(), menu_path.c_str(), kMenuInterface, "GetLayout",
         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
         [answered](State& self, GVariant* layout, const GError*) {
           answered(self, layout != nullptr, "status item: the menu answered");
         });
  }

  // Past the last attempt the item registers all the same: shown without a menu beats unshown.
  void probe_again() {
    if (probe_attempts >= kProbeAttempts) return register_item();
    struct Retry {
      std::weak_ptr<State> state;
      std::uint64_t epoch;
    };
    probe_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kProbeRetryMs,
        [](gpointer data) -> gboolean {
          auto* retry = static_cast<Retry*>(data);
          if (auto state = retry->state.lock(); state && state->epoch == retry->epoch) {
            state->probe_timer = 0;
            state->probe();
          }
          return G_SOURCE_REMOVE;
        },
        new Retry{weak_from_this(), epoch}, [](gpointer data) { delete static_cast<Retry*>(data); });
  }

  // A refusal is treated like a silent failure: the list tells. The look waits for the answer,
  // which a host that is still starting may give late.
  void register_item() {
    phase = Phase::registering;
    mark_start_step("status item: registration sent");
    call(watcher_owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
         g_variant_new("(s)", bus_name.c_str()), nullptr, [](State& self, GVariant*, const GError*) {
           mark_start_step("status item: registration answered");
           self.look_later();
         });
  }

  void look_later() {
    if (!later) {
      phase = Phase::idle;
      return;
    }
    phase = Phase::waiting;
    std::weak_ptr<State> weak = weak_from_this();
    std::uint64_t waited_epoch = epoch;
    later(wait_before_look(waits++), [weak, waited_epoch] {
      auto state = weak.lock();
      if (state && state->epoch == waited_epoch && state->phase == Phase::waiting) state->look();
    });
  }

  void look() {
    phase = Phase::looking;
    call(watcher_owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kWatcherName, kListProperty), G_VARIANT_TYPE("(v)"),
         [](State& self, GVariant* reply, const GError* error) {
           if (!reply) {
             // A watcher that answers without its list cannot tell; one that did not answer
             // in time may be busy starting, and gets the item again.
             if (g_dbus_error_is_remote_error(error)) {
               self.phase = Phase::idle;
               return;
             }
             return self.register_item();
           }
           GVariant* items = nullptr;
           g_variant_get(reply, "(v)", &items);
           bool listed = self.lists_item(items);
           g_variant_unref(items);
           if (listed) self.phase = Phase::listed;
           else self.register_item();
         });
  }

  bool lists_item(GVariant* items) const {
    if (!g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) return false;
    const char* unique = g_dbus_connection_get_unique_name(connection.get());
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry))
      if (names_item(entry, bus_name, unique ? unique : "")) return true;
    return false;
  }

  // The watcher says it no longer has the item. While a registration or a look is under way,
  // that one tells.
  void dropped() {
    if (phase == Phase::listed) look_later();
  }

  // What the watcher announces about its items, from the current owner only.
  void follow_watcher() {
    auto subscribe = [this](const char* interface, const char* member, const char* arg0,
                            GDBusSignalCallback callback) {
      return g_dbus_connection_signal_subscribe(
          connection.get(), watcher_owner.c_str(), interface, member, kWatcherPath, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
          callback, new std::weak_ptr<State>(weak_from_this()),
          [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    };
    unregistered_subscription = subscribe(
        kWatcherName, "StatusNotifierItemUnregistered", nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
          if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
          const gchar* entry = nullptr;
          g_variant_get(parameters, "(&s)", &entry);
          const char* unique = g_dbus_connection_get_unique_name(state->connection.get());
          if (names_item(entry, state->bus_name, unique ? unique : "")) state->dropped();
        });
    list_subscription = subscribe(
        "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherName,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
          if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
          GVariant* changed = g_variant_get_child_value(parameters, 1);
          GVariant* items = g_variant_lookup_value(changed, kListProperty, G_VARIANT_TYPE_STRING_ARRAY);
          bool without_item = items && !state->lists_item(items);
          if (items) g_variant_unref(items);
          g_variant_unref(changed);
          // A list that is only said to have changed is looked at.
          GVariant* invalidated = g_variant_get_child_value(parameters, 2);
          const gchar** names = g_variant_get_strv(invalidated, nullptr);
          for (const gchar** name = names; name && *name; ++name)
            if (std::string_view(*name) == kListProperty) without_item = true;
          g_free(names);
          g_variant_unref(invalidated);
          if (without_item) state->dropped();
        });
  }

  void unfollow_watcher() {
    for (guint* subscription : {&unregistered_subscription, &list_subscription}) {
      if (*subscription) g_dbus_connection_signal_unsubscribe(connection.get(), *subscription);
      *subscription = 0;
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* state = static_cast<State*>(self);
    mark_start_step("status item: bus name acquired");
    state->name_acquired = true;
    state->begin();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* state = static_cast<State*>(self);
    if (state->watcher_owner == owner) return;
    mark_start_step("status item: watcher seen");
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
  state.name_owner = g_bus_own_name_on_connection(connection, state.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &State::on_name_acquired, nullptr, &state, nullptr);
  state.watcher_watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &State::on_watcher_appeared, &State::on_watcher_vanished,
                                                       &state, nullptr);
}

StatusNotifierRegistration::~StatusNotifierRegistration() { state_->stop(); }

const std::string& StatusNotifierRegistration::bus_name() const { return state_->bus_name; }

}  // namespace shell::gtk
