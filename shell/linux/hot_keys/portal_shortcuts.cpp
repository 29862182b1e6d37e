#include "shell/linux/hot_keys/portal_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "shell/linux/shared/desktop_portal.h"
#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Response codes of the portal's requests.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseFailed = 2;

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// One shortcut as the portal is asked for it.
struct Wanted {
  std::string id, description, trigger;
  bool operator==(const Wanted&) const = default;
};

GVariant* shortcut_list(const std::vector<Wanted>& set) {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const Wanted& wanted : set) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(wanted.description.c_str()));
    g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(wanted.trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", wanted.id.c_str(), &details);
  }
  return g_variant_builder_end(&shortcuts);
}

}  // namespace

struct PortalGlobalShortcuts::Portal {
  struct Entry {
    HotKeyName name;
    HotKey key;
  };
  using Answer = std::function<void(guint32 response, GVariant* results)>;

  explicit Portal(Handler handler) : handler(std::move(handler)) {}

  const Handler handler;
  std::weak_ptr<detail::AppCore> app;
  std::string token;  // the session's handle token

  // The portal thread's own; touched only there once it runs.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  std::map<std::string, Answer> requests;  // request object path -> its Response
  std::uint64_t requests_made = 0;
  bool checked = false;           // the portal said whether it has the interface
  bool busy = false;              // a hand-over waits for the desktop
  bool reads_create_set = false;  // CreateSession's answer listed the shortcuts it took
  std::map<std::string, Wanted> asked;  // by id, what the desktop was last asked for
  std::thread thread;

  mutable std::mutex mutex;  // what the caller's thread and the portal thread share
  std::optional<bool> found;  // whether the portal offers global shortcuts; none until known
  std::string session;        // the portal session's object path
  std::vector<Entry> entries;
  // By id, the shortcuts the session holds, as the desktop last listed them, and the keys it
  // bound for each (none for no key). Kept for kinds let go: the session still holds them.
  std::map<std::string, std::optional<std::string>> held;
  std::uint64_t commits = 0;
  std::uint64_t answered = 0;  // commits the desktop has answered
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;

  ~Portal() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `work` on the portal thread.
  void on_thread(std::function<void()> work) { invoke_in(context, std::move(work)); }

  void run() {
    g_main_context_push_thread_default(context);
    connect();
    g_main_loop_run(loop);
    g_cancellable_cancel(cancellable);
    // Lets the cancelled calls finish, so none is left holding this object.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (connection) {
      for (guint subscription : subscriptions) g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    g_main_context_pop_thread_default(context);
  }

  // Whether the portal offers the interface is known: what was committed meanwhile goes out.
  void checked_portal(bool offered) {
    checked = true;
    {
      std::lock_guard lock(mutex);
      found = offered;
    }
    hand_over();
  }

  void connect() {
    ErrorSlot error;
    OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    if (!address) return checked_portal(false);
    // A connection of its own, dispatching on this thread's context.
    connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error.out());
    if (!connection) return checked_portal(false);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kPortalName, kRequestInterface, "Response",
                                                               nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                               this, nullptr));
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"})
      subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kPortalName, kShortcutsInterface, member,
                                                                 kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                 on_signal, this, nullptr));
    // Portals without the interface answer the property with an error.
    g_dbus_connection_call(
        connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          ErrorSlot error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          if (reply) g_variant_unref(reply);
          static_cast<Portal*>(self)->checked_portal(reply != nullptr);
        },
        this);
  }

  std::string next_token() { return "shell_shortcuts_" + std::to_string(++requests_made); }

  // Where the portal puts the Request object of a call made with `request_token`.
  std::string request_path(const std::string& request_token) const {
    std::string sender = g_dbus_connection_get_unique_name(connection);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(kPortalPath) + "/request/" + sender + "/" + request_token;
  }

  // Calls a method that answers through a Request object's Response signal. `options` gets
  // the request's handle token and ends the parameters.
  void request(const char* method, GVariantBuilder* parameters, GVariantBuilder* options, Answer answer) {
    struct Call {
      Portal* portal;
      std::string path;
    };
    std::string request_token = next_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
    g_variant_builder_add_value(parameters, g_variant_builder_end(options));
    std::string path = request_path(request_token);
    requests[path] = std::move(answer);
    g_dbus_connection_call(
        connection, kPortalName, kPortalPath, kShortcutsInterface, method, g_variant_builder_end(parameters),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          ErrorSlot error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          Portal& portal = *call->portal;
          auto pending = portal.requests.find(call->path);
          if (pending == portal.requests.end()) {
            if (reply) g_variant_unref(reply);
            return;
          }
          if (!reply) {
            Answer answer = std::move(pending->second);
            portal.requests.erase(pending);
            GVariant* results = g_variant_ref_sink(empty_results());
            answer(kResponseFailed, results);
            g_variant_unref(results);
            return;
          }
          // Portals older than the handle token put the Request elsewhere, and say where.
          const char* handle = nullptr;
          g_variant_get(reply, "(&o)", &handle);
          if (call->path != handle) {
            Answer answer = std::move(pending->second);
            portal.requests.erase(pending);
            portal.requests[handle] = std::move(answer);
          }
          g_variant_unref(reply);
        },
        new Call{this, path});
  }

  static void start_parameters(GVariantBuilder* parameters, GVariantBuilder* options) {
    g_variant_builder_init(parameters, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_init(options, G_VARIANT_TYPE("a{sv}"));
  }

  // A call on the session: its path first.
  void start_session_parameters(GVariantBuilder* parameters, GVariantBuilder* options) {
    std::string session_path;
    {
      std::lock_guard lock(mutex);
      session_path = session;
    }
    start_parameters(parameters, options);
    g_variant_builder_add(parameters, "o", session_path.c_str());
  }

  std::vector<Wanted> wanted_set() const {
    std::vector<Wanted> set;
    for (const Entry& entry : entries) set.push_back({entry.name.id, entry.name.description, portal_trigger(entry.key)});
    return set;
  }

  // Hands the committed set over when it has changed. One hand-over at a time; commits made
  // meanwhile go out together when it ends.
  void hand_over() {
    if (busy || !checked) return;
    std::uint64_t number = 0;
    std::vector<Wanted> set;
    bool offered = false;
    bool adds = false;
    std::string session_path;
    {
      std::lock_guard lock(mutex);
      if (answered >= commits) return;
      number = commits;
      set = wanted_set();
      offered = found.value_or(false);
      session_path = session;
      adds = !holds_all(set);
    }
    if (!offered) return finish(number);
    busy = true;
    if (session_path.empty()) return create_session(std::move(set), number);
    // Such a desktop takes new shortcuts only with a new session.
    if (adds && reads_create_set) return recreate_session(session_path, std::move(set), number);
    bool changes = std::ranges::any_of(set, [&](const Wanted& wanted) {
      auto before = asked.find(wanted.id);
      return before == asked.end() || before->second != wanted;
    });
    // A kind turned off needs no request: its presses are let go here.
    if (!adds && !changes) return finish(number);
    bind(std::move(set), number);
  }

  void finish(std::uint64_t number) {
    busy = false;
    std::vector<std::function<void()>> ready;
    bool more = false;
    {
      std::lock_guard lock(mutex);
      answered = std::max(answered, number);
      for (auto waiter = waiters.begin(); waiter != waiters.end();) {
        if (waiter->first > answered) {
          ++waiter;
          continue;
        }
        ready.push_back(std::move(waiter->second));
        waiter = waiters.erase(waiter);
      }
      more = commits > answered;
    }
    for (auto& waiter : ready) waiter();
    if (more) hand_over();
  }

  void remember_asked(const std::vector<Wanted>& set) {
    for (const Wanted& wanted : set) asked[wanted.id] = wanted;
  }

  // The whole set goes in CreateSession's options: Plasma 5.27 binds those and nothing else.
  void create_session(std::vector<Wanted> set, std::uint64_t number) {
    GVariantBuilder parameters, options;
    start_parameters(&parameters, &options);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(set));
    request("CreateSession", &parameters, &options, [this, set = std::move(set), number](guint32 response, GVariant* results) {
      GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
      bool named = handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
      if (response != kResponseSuccess || !named) {
        if (handle) g_variant_unref(handle);
        // A portal that offers the interface without a desktop behind it (GNOME's falls back
        // to another desktop's backend, which refuses).
        {
          std::lock_guard lock(mutex);
          found = false;
        }
        return finish(number);
      }
      {
        std::lock_guard lock(mutex);
        session = g_variant_get_string(handle, nullptr);
      }
      g_variant_unref(handle);
      GVariant* listed = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      if (!listed) return list_then_bind(std::move(set), number);
      reads_create_set = true;
      apply(listed, {});
      g_variant_unref(listed);
      if (!holds_all_now(set)) return bind(std::move(set), number);
      remember_asked(set);
      finish(number);
    });
  }

  void recreate_session(const std::string& session_path, std::vector<Wanted> set, std::uint64_t number) {
    {
      std::lock_guard lock(mutex);
      session.clear();
      held.clear();
    }
    struct Call {
      Portal* portal;
      std::vector<Wanted> set;
      std::uint64_t number;
    };
    // The same token names the new session: once the old one has gone.
    g_dbus_connection_call(
        connection, kPortalName, session_path.c_str(), kSessionInterface, "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          ErrorSlot error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          if (reply) g_variant_unref(reply);
          call->portal->create_session(std::move(call->set), call->number);
        },
        new Call{this, std::move(set), number});
  }

  // Under the lock.
  bool holds_all(const std::vector<Wanted>& set) const {
    return std::ranges::all_of(set, [&](const Wanted& wanted) { return held.contains(wanted.id); });
  }
  bool holds_all_now(const std::vector<Wanted>& set) const {
    std::lock_guard lock(mutex);
    return holds_all(set);
  }

  // A session that may already hold the set (the desktop kept it from an earlier run): bound
  // only when it does not.
  void list_then_bind(std::vector<Wanted> set, std::uint64_t number) {
    list([this, set = std::move(set), number](bool) mutable {
      if (!holds_all_now(set)) return bind(std::move(set), number);
      remember_asked(set);
      finish(number);
    });
  }

  void list(std::function<void(bool listed)> then) {
    GVariantBuilder parameters, options;
    start_session_parameters(&parameters, &options);
    request("ListShortcuts", &parameters, &options, [this, then = std::move(then)](guint32 response, GVariant* results) {
      GVariant* listed = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      if (listed && response == kResponseSuccess) apply(listed, {});
      if (listed) g_variant_unref(listed);
      then(listed && response == kResponseSuccess);
    });
  }

  // The portal's list is the whole set.
  void bind(std::vector<Wanted> set, std::uint64_t number) {
    GVariantBuilder parameters, options;
    start_session_parameters(&parameters, &options);
    g_variant_builder_add_value(&parameters, shortcut_list(set));
    g_variant_builder_add(&parameters, "s", "");
    request("BindShortcuts", &parameters, &options, [this, set = std::move(set), number](guint32 response, GVariant* results) {
      // Refused or cancelled: what was bound before stays; the set is asked for again at the next change.
      if (response != kResponseSuccess) return finish(number);
      remember_asked(set);
      std::set<std::string> ids;
      for (const Wanted& wanted : set) ids.insert(wanted.id);
      if (GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        apply(bound, ids);
        g_variant_unref(bound);
        return finish(number);
      }
      // The answer left out what was bound: ask for it.
      list([this, number](bool) { finish(number); });
    });
  }

  // A list of the shortcuts the desktop holds for the session: all of them in an answer, the
  // changed ones in ShortcutsChanged. Of `asked_ids`, what the list leaves out has no key.
  void apply(GVariant* shortcuts, const std::set<std::string>& asked_ids, bool whole = true) {
    std::map<std::string, std::optional<std::string>> triggers;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
      const char* description = nullptr;
      std::optional<std::string> accelerator;
      if (g_variant_lookup(details, "trigger_description", "&s", &description))
        accelerator = accelerator_from_trigger(description);
      triggers[id] = std::move(accelerator);
      g_variant_unref(details);
    }
    std::lock_guard lock(mutex);
    if (whole) held.clear();
    for (auto& [listed, trigger] : triggers) held[listed] = std::move(trigger);
    for (const std::string& left_out : asked_ids)
      if (!triggers.contains(left_out)) held.erase(left_out);
  }

  void deliver(const std::string& id, HotKeyState state) {
    std::optional<HotKey> key;
    {
      std::lock_guard lock(mutex);
      auto entry = std::ranges::find_if(entries, [&](const Entry& e) { return e.name.id == id; });
      if (entry != entries.end()) key = entry->key;
    }
    auto core = app.lock();
    if (!key || !core || !handler) return;
    App(core).run_on_main_thread([core, handler = handler, key = *key, state] { handler(App(core), key, state); });
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer self) {
    auto* portal = static_cast<Portal*>(self);
    std::string_view name = member;
    if (name == "Response") {
      auto pending = portal->requests.find(path);
      if (pending == portal->requests.end() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
      Answer answer = std::move(pending->second);
      portal->requests.erase(pending);
      guint32 response = 0;
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &response, &results);
      answer(response, results);
      g_variant_unref(results);
      return;
    }
    const char* session = nullptr;
    if (name == "Activated" || name == "Deactivated") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
      const char* id = nullptr;
      g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
      if (!portal->is_our_session(session)) return;
      portal->deliver(id, name == "Activated" ? HotKeyState::pressed : HotKeyState::released);
    } else if (name == "ShortcutsChanged") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      if (portal->is_our_session(session)) portal->apply(shortcuts, {}, false);
      g_variant_unref(shortcuts);
    }
  }

  bool is_our_session(const char* path) const {
    std::lock_guard lock(mutex);
    return path && session == path;
  }
};

std::string PortalGlobalShortcuts::session_token(std::string_view app_name) {
  std::string token;
  for (char c : app_name) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return token.empty() ? "shortcuts" : token;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(Handler handler) : portal_(std::make_unique<Portal>(std::move(handler))) {}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  if (!portal_->thread.joinable()) return;
  portal_->on_thread([portal = portal_.get()] { g_main_loop_quit(portal->loop); });
  portal_->thread.join();
}

Result<void> PortalGlobalShortcuts::initialize(const App& app) {
  portal_->app = app.core();
  portal_->token = session_token(app.context().package.product_name);
  portal_->thread = std::thread([portal = portal_.get()] { portal->run(); });
  return {};
}

bool PortalGlobalShortcuts::available() const {
  std::lock_guard lock(portal_->mutex);
  return portal_->found.value_or(true);
}

Result<void> PortalGlobalShortcuts::register_key(const HotKey& key, const HotKeyName& name) {
  Portal& portal = *portal_;
  std::lock_guard lock(portal.mutex);
  if (!portal.found.value_or(true)) return fail("no global shortcuts portal in this session");
  auto same_key = [&](const Portal::Entry& entry) { return entry.key == key; };
  if (std::ranges::any_of(portal.entries, same_key)) return fail("these keys are already registered");
  std::string id = name.id.empty() ? "hot-key-" + std::to_string(key.id) : name.id;
  std::erase_if(portal.entries, [&](const Portal::Entry& entry) { return entry.name.id == id; });
  portal.entries.push_back({HotKeyName{id, name.description}, key});
  return {};
}

Result<void> PortalGlobalShortcuts::unregister_key(const HotKey& key) {
  std::lock_guard lock(portal_->mutex);
  auto& entries = portal_->entries;
  auto found = std::ranges::find_if(entries, [&](const Portal::Entry& entry) { return entry.key == key; });
  if (found == entries.end()) return fail("these keys are not registered");
  entries.erase(found);
  return {};
}

std::optional<GlobalShortcuts::Bound> PortalGlobalShortcuts::bound(const HotKey& key) const {
  std::lock_guard lock(portal_->mutex);
  const auto& entries = portal_->entries;
  auto found = std::ranges::find_if(entries, [&](const Portal::Entry& entry) { return entry.key == key; });
  if (found == entries.end()) return std::nullopt;
  auto held = portal_->held.find(found->name.id);
  return Bound{held == portal_->held.end() ? std::nullopt : held->second};
}

void PortalGlobalShortcuts::commit() {
  {
    std::lock_guard lock(portal_->mutex);
    ++portal_->commits;
  }
  if (portal_->thread.joinable()) portal_->on_thread([portal = portal_.get()] { portal->hand_over(); });
}

void PortalGlobalShortcuts::when_answered(std::function<void()> answered) {
  {
    std::lock_guard lock(portal_->mutex);
    if (portal_->answered < portal_->commits) {
      portal_->waiters.emplace_back(portal_->commits, std::move(answered));
      return;
    }
  }
  answered();
}

}  // namespace shell::gtk
