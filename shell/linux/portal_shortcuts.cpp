/*
 * Implements global hot keys over the desktop portal's GlobalShortcuts D-Bus interface, with all
 * D-Bus traffic on a thread that owns its own GMainContext. The caller's thread and the portal
 * thread share Portal's state under one mutex. initialize starts the thread and waits on the
 * condition variable until start-up ends. register_key and unregister_key edit the entries list,
 * then post a bind of the whole list to the thread. Portal methods that answer later go through
 * request, which maps the expected Request object path to a callback that the Response signal
 * fires. Activated and Deactivated signals reach the handler on the app's main thread.
 */
#include "shell/linux/portal_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shell/linux/desktop_portal.h"
#include "shell/linux/gobject_ref.h"

namespace shell::gtk {

namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// Response codes of the portal's requests.
constexpr guint32 kResponseSuccess = 0;
// Used for an answer made up locally when the method call itself failed, so the callback treats it
// like a portal refusal.
constexpr guint32 kResponseFailed = 2;

// Returns a floating empty a{sv}; the caller sinks it so it can unref it like a portal's own
// results.
GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

struct PortalGlobalShortcuts::Portal {
  // One registered key. Its name's id is the shortcut id in the portal's list, which is sent whole
  // with every BindShortcuts.
  struct Entry {
    HotKeyName name;
    HotKey key;
    std::optional<Bound> bound;  // none until the desktop answered
  };
  using Answer = std::function<void(guint32 response, GVariant* results)>;

  Portal(Handler handler, Options options) : handler(std::move(handler)), options(options) {}

  const Handler handler;
  const Options options;
  // Set by initialize before the thread starts. It is weak, so a press arriving after the app is
  // gone is dropped in deliver.
  std::weak_ptr<detail::AppCore> app;

  // The portal thread's own; touched only there once it runs.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  // Signal subscription ids, removed in run after the loop ends and before the connection closes.
  std::vector<guint> subscriptions;
  std::map<std::string, Answer> requests;  // request object path -> its Response
  // Counter behind next_token. Only the portal thread touches it, so it needs no lock.
  std::uint64_t tokens = 0;
  std::thread thread;

  mutable std::mutex mutex;  // what the caller's thread and the portal thread share
  std::condition_variable changed;
  bool started = false;  // the start-up has ended, one way or the other
  bool available = false;
  std::string session;  // the portal session's object path
  std::vector<Entry> entries;
  // Numbers each bind. register_key waits on its own number in awaited.
  std::uint64_t binds = 0;
  std::map<std::uint64_t, std::optional<bool>> awaited;  // bind -> whether the desktop took it

  // Runs only after the destructor of PortalGlobalShortcuts has joined the thread, or when no
  // thread was started, so nothing still uses the context or loop.
  ~Portal() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `work` on the portal thread.
  void on_thread(std::function<void()> work) { invoke_in(context, std::move(work)); }

  // Thread body. Making the context the thread default lets the connection created in connect
  // dispatch its replies and signals here. The loop runs until the destructor quits it.
  void run() {
    g_main_context_push_thread_default(context);
    connect();
    g_main_loop_run(loop);
    // After cancelling, every pending call's callback sees G_IO_ERROR_CANCELLED and returns
    // without touching requests or entries.
    g_cancellable_cancel(cancellable);
    // Lets the cancelled calls finish, so none is left holding this object.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (connection) {
      // Unsubscribing before the close stops on_signal from being called with this Portal
      // afterwards.
      for (guint subscription : subscriptions) g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    g_main_context_pop_thread_default(context);
  }

  // Wakes initialize, which waits on started. With found false, every register_key fails.
  void finish_start(bool found, std::string session_path = {}) {
    std::lock_guard lock(mutex);
    started = true;
    available = found;
    session = std::move(session_path);
    changed.notify_all();
  }

  void connect() {
    ErrorSlot error;
    OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    // Each failure here ends start-up at once as unavailable, instead of leaving initialize to
    // wait out start_limit.
    if (!address) return finish_start(false);
    // A connection of its own, dispatching on this thread's context.
    connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error.out());
    if (!connection) return finish_start(false);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Response is subscribed for every path because Request paths are only known per call.
    // on_signal picks out its own through requests.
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
          // Only run cancels, at shutdown, so nothing more is done.
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          auto* portal = static_cast<Portal*>(self);
          // An error reply means this portal has no GlobalShortcuts.
          if (!reply) return portal->finish_start(false);
          g_variant_unref(reply);
          portal->create_session();
        },
        this);
  }

  // Gives distinct tokens per Portal; the third call yields shell_shortcuts_3.
  std::string next_token() { return "shell_shortcuts_" + std::to_string(++tokens); }

  // Where the portal puts the Request object of a call made with `token`.
  std::string request_path(const std::string& token) const {
    std::string sender = g_dbus_connection_get_unique_name(connection);
    // For example, the unique name :1.42 becomes 1_42, so the token shell_shortcuts_1 maps to
    // kPortalPath + /request/1_42/shell_shortcuts_1.
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
  }

  // Calls a method that answers through a Request object's Response signal.
  void request(const char* method, GVariant* parameters, const std::string& token, Answer answer) {
    // Heap context for the reply callback, which frees it.
    struct Call {
      Portal* portal;
      std::string path;
    };
    std::string path = request_path(token);
    // The answer is registered before the call, so a Response that arrives ahead of the method's
    // own reply still finds it.
    requests[path] = std::move(answer);
    g_dbus_connection_call(
        connection, kPortalName, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Taking ownership first frees Call on every return path, including cancellation.
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          ErrorSlot error;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          Portal& portal = *call->portal;
          auto pending = portal.requests.find(call->path);
          // Response has already answered and erased this path, so there is nothing to do.
          if (pending == portal.requests.end()) {
            if (reply) g_variant_unref(reply);
            return;
          }
          // The method failed and no Response will follow, so the answer runs now with
          // kResponseFailed and empty results.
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
          // Moves the answer to the path the portal returned, so on_signal looks it up there.
          if (call->path != handle) {
            Answer answer = std::move(pending->second);
            portal.requests.erase(pending);
            portal.requests[handle] = std::move(answer);
          }
          g_variant_unref(reply);
        },
        new Call{this, path});
  }

  void create_session() {
    std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The session gets its own second token. The session's path comes back in the results as
    // session_handle.
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token, [this](guint32 response, GVariant* results) {
      if (response != kResponseSuccess) return finish_start(false);
      GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
      // Takes session_handle as a string or an object path, either one being the path.
      bool named = handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
      // A success without a usable handle counts as no portal.
      finish_start(named, named ? g_variant_get_string(handle, nullptr) : "");
      if (handle) g_variant_unref(handle);
    });
  }

  // Binds every entry at once: the portal's list is the whole set.
  void bind(std::uint64_t number) {
    std::string session_path;
    std::set<std::string> ids;
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    {
      // Only the copy of the list is taken under the lock; the D-Bus call is made after it is
      // released.
      std::lock_guard lock(mutex);
      session_path = session;
      for (const Entry& entry : entries) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(entry.name.description.c_str()));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(entry.key).c_str()));
        g_variant_builder_add(&shortcuts, "(sa{sv})", entry.name.id.c_str(), &details);
        // ids records what this bind asked for, so apply and refused can tell which entries it
        // covered.
        ids.insert(entry.name.id);
      }
    }
    std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The empty string is the parent window identifier, meaning none is given.
    GVariant* parameters = g_variant_new("(oa(sa{sv})sa{sv})", session_path.c_str(), &shortcuts, "", &options);
    request("BindShortcuts", parameters, token, [this, number, ids, session_path](guint32 response, GVariant* results) {
      // On a refusal, the asked entries that were never bound get no key, and register_key is told
      // false.
      if (response != kResponseSuccess) {
        refused(ids);
        return answer(number, false);
      }
      if (GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        apply(bound, ids);
        g_variant_unref(bound);
        return answer(number, true);
      }
      // The reply left out what was bound: ask for it.
      std::string token = next_token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      request("ListShortcuts", g_variant_new("(oa{sv})", session_path.c_str(), &options), token,
              [this, number, ids](guint32 listed, GVariant* results) {
                GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                if (bound) {
                  apply(bound, ids);
                  g_variant_unref(bound);
                }
                // Accepted only if the list came back successfully, though a list that arrives
                // still updates entries either way.
                answer(number, listed == kResponseSuccess && bound);
              });
    });
  }

  // The desktop's list of bound shortcuts. Of `asked`, what the list leaves out has no key.
  void apply(GVariant* shortcuts, const std::set<std::string>& asked) {
    // id maps to its accelerator. An id whose details lack trigger_description, or whose trigger
    // does not convert, maps to no accelerator.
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
    // With asked empty, as for ShortcutsChanged, only ids in the list change and every other entry
    // keeps its state.
    for (Entry& entry : entries) {
      auto found = triggers.find(entry.name.id);
      if (found != triggers.end())
        entry.bound = Bound{found->second};
      else if (asked.contains(entry.name.id))
        entry.bound = Bound{std::nullopt};
    }
  }

  // A refused bind leaves the keys that were bound before as they were; the new ones have none.
  void refused(const std::set<std::string>& asked) {
    std::lock_guard lock(mutex);
    // Entries that already have a Bound keep it.
    for (Entry& entry : entries)
      if (asked.contains(entry.name.id) && !entry.bound) entry.bound = Bound{std::nullopt};
  }

  void answer(std::uint64_t number, bool accepted) {
    std::lock_guard lock(mutex);
    auto waiting = awaited.find(number);
    // Nothing is awaited when register_key has already stopped waiting, or for unregister_key's
    // binds, which nobody awaits.
    if (waiting == awaited.end()) return;
    waiting->second = accepted;
    changed.notify_all();
  }

  void deliver(const std::string& id, HotKeyState state) {
    std::optional<HotKey> key;
    {
      std::lock_guard lock(mutex);
      auto found = std::ranges::find_if(entries, [&](const Entry& entry) { return entry.name.id == id; });
      if (found != entries.end()) key = found->key;
    }
    auto core = app.lock();
    // A press is dropped for an id no longer registered, after the app is gone, or without a
    // handler.
    if (!key || !core || !handler) return;
    // The handler runs on the app's main thread with a copy of the key, not on the portal thread.
    App(core).run_on_main_thread([core, handler = handler, key = *key, state] { handler(App(core), key, state); });
  }

  // Runs on the portal thread for every subscribed signal, with self being the Portal given at
  // subscription.
  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer self) {
    auto* portal = static_cast<Portal*>(self);
    std::string_view name = member;
    if (name == "Response") {
      auto pending = portal->requests.find(path);
      // A path not in requests is not one of ours. A malformed body is ignored too.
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
      // Only the session and the shortcut id are read; null skips the timestamp and options.
      g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
      if (!portal->is_our_session(session)) return;
      portal->deliver(id, name == "Activated" ? HotKeyState::pressed : HotKeyState::released);
    } else if (name == "ShortcutsChanged") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      if (portal->is_our_session(session)) portal->apply(shortcuts, {});
      g_variant_unref(shortcuts);
    }
  }

  bool is_our_session(const char* path) const {
    std::lock_guard lock(mutex);
    // A null path never matches, and neither does any path before the session has opened.
    return path && session == path;
  }
};

PortalGlobalShortcuts::PortalGlobalShortcuts(Handler handler) : PortalGlobalShortcuts(std::move(handler), Options{}) {}

PortalGlobalShortcuts::PortalGlobalShortcuts(Handler handler, Options options)
    : portal_(std::make_unique<Portal>(std::move(handler), options)) {}

// The quit is posted to the portal thread because the loop belongs to it. join then waits for
// run's clean-up.
PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  // There is no thread when initialize was never called.
  if (!portal_->thread.joinable()) return;
  portal_->on_thread([portal = portal_.get()] { g_main_loop_quit(portal->loop); });
  portal_->thread.join();
}

Result<void> PortalGlobalShortcuts::initialize(const App& app) {
  portal_->app = app.core();
  portal_->thread = std::thread([portal = portal_.get()] { portal->run(); });
  std::unique_lock lock(portal_->mutex);
  // Waits at most start_limit. On a timeout it still succeeds, and available stays false until the
  // thread ends start-up.
  portal_->changed.wait_for(lock, portal_->options.start_limit, [&] { return portal_->started; });
  return {};
}

bool PortalGlobalShortcuts::available() const {
  std::lock_guard lock(portal_->mutex);
  return portal_->available;
}

Result<void> PortalGlobalShortcuts::register_key(const HotKey& key, const HotKeyName& name) {
  Portal& portal = *portal_;
  std::unique_lock lock(portal.mutex);
  if (!portal.available) return fail("no global shortcuts portal in this session");
  auto same_key = [&](const Portal::Entry& entry) { return entry.key == key; };
  // One entry per key: the same keys under another name are rejected.
  if (std::ranges::any_of(portal.entries, same_key)) return fail("these keys are already registered");
  // Without an id, the id comes from the key; key.id 7 gives hot-key-7.
  std::string id = name.id.empty() ? "hot-key-" + std::to_string(key.id) : name.id;
  // An earlier entry with this id is replaced, since ids in the portal's list must be unique.
  std::erase_if(portal.entries, [&](const Portal::Entry& entry) { return entry.name.id == id; });
  portal.entries.push_back({HotKeyName{id, name.description}, key, std::nullopt});
  std::uint64_t number = ++portal.binds;
  portal.awaited[number] = std::nullopt;
  // The lock is released while posting so the portal thread can take it. awaited[number] already
  // exists, so answer cannot miss it.
  lock.unlock();
  portal.on_thread([&portal, number] { portal.bind(number); });
  lock.lock();
  // Waits up to answer_limit. operator[] here finds the slot inserted above.
  portal.changed.wait_for(lock, portal.options.answer_limit, [&] { return portal.awaited[number].has_value(); });
  std::optional<bool> accepted = portal.awaited[number];
  portal.awaited.erase(number);
  // No answer yet: the desktop may be asking the user; what it binds shows in `bound` later.
  if (!accepted) return {};
  // Looked up again by key, because the list may have changed while unlocked.
  auto entry = std::ranges::find_if(portal.entries, same_key);
  if (entry == portal.entries.end()) return fail("these keys were let go meanwhile");
  // Success needs both acceptance and an actual accelerator for this key. Otherwise the entry is
  // removed and the call fails.
  if (*accepted && entry->bound && entry->bound->accelerator) return {};
  portal.entries.erase(entry);
  return fail(*accepted ? "the desktop bound no keys for this" : "the desktop refused these keys");
}

Result<void> PortalGlobalShortcuts::unregister_key(const HotKey& key) {
  Portal& portal = *portal_;
  std::unique_lock lock(portal.mutex);
  auto found = std::ranges::find_if(portal.entries, [&](const Portal::Entry& entry) { return entry.key == key; });
  if (found == portal.entries.end()) return fail("these keys are not registered");
  portal.entries.erase(found);
  // Rebinds the shrunk list. Its number never enters awaited, so its outcome is ignored.
  std::uint64_t number = ++portal.binds;
  lock.unlock();
  portal.on_thread([&portal, number] { portal.bind(number); });
  return {};
}

std::optional<GlobalShortcuts::Bound> PortalGlobalShortcuts::bound(const HotKey& key) const {
  std::lock_guard lock(portal_->mutex);
  auto found = std::ranges::find_if(portal_->entries, [&](const Portal::Entry& entry) { return entry.key == key; });
  // nullopt for an unknown key. A registered key the desktop has not yet answered returns nullopt
  // too.
  if (found == portal_->entries.end()) return std::nullopt;
  return found->bound;
}

}  // namespace shell::gtk
