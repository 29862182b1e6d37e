#pragma once

// A stand-in for the desktop portal's GlobalShortcuts interface on the test's bus, as the test
// tray host is for the status item: it owns org.freedesktop.portal.Desktop, records
// CreateSession, BindShortcuts and the sessions' Close, answers with the keys its desktop binds,
// and sends Activated, Deactivated and ShortcutsChanged when told. It runs on a thread and main
// context of its own, so a caller that blocks while it waits for the answer still gets it.
//
// Two readings of the interface: desktops that bind BindShortcuts' list (and answer
// CreateSession with the session alone), and Plasma 5.27's, as measured with
// xdg-desktop-portal-kde 5.27.5: the shortcuts come from CreateSession's options only and go to
// a kglobalaccel component named after the app id (empty for a host app) and the session handle
// token, which keeps the keys it holds across sessions (a preferred trigger counts only for an
// id it does not hold yet); CreateSession's answer lists the session's shortcuts; BindShortcuts'
// list is ignored, its answer lists the session's shortcuts, and each call opens System
// Settings' Shortcuts module.

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/linux/shared/gobject_ref.h"

namespace portal_test {

class FakeShortcutsPortal {
 public:
  // How the desktop answers.
  enum class Desktop {
    binds_as_asked,
    binds_others,     // `others` says what it binds for some ids instead ("" for no key)
    refuses,          // BindShortcuts fails
    answers_no_list,  // BindShortcuts succeeds but leaves the list out of its answer (ListShortcuts has it)
    refuses_sessions, // CreateSession fails, as GNOME's portal falling back to another desktop's backend does
    no_shortcuts,     // a portal without the interface, as GNOME 43's
    plasma,           // Plasma 5.27
  };
  struct Asked {
    std::string id, description, preferred_trigger;
    bool operator==(const Asked&) const = default;
  };
  // id -> the desktop's trigger description ("" for no key), in the order it lists them.
  using Listed = std::vector<std::pair<std::string, std::string>>;

  // Null when the bus or the name cannot be had.
  static std::unique_ptr<FakeShortcutsPortal> start(Desktop desktop = Desktop::binds_as_asked) {
    std::unique_ptr<FakeShortcutsPortal> portal(new FakeShortcutsPortal());
    portal->desktop_ = desktop;
    std::promise<bool> ready;
    auto owned = ready.get_future();
    portal->thread_ = std::thread([raw = portal.get(), &ready] { raw->run(ready); });
    if (!owned.get()) return nullptr;
    return portal;
  }

  ~FakeShortcutsPortal() {
    on_thread([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void set_desktop(Desktop desktop, std::map<std::string, std::string> others = {}) {
    std::lock_guard lock(mutex_);
    desktop_ = desktop;
    others_ = std::move(others);
  }

  // A desktop asking the user: every answer waits until release_held.
  void hold_answers() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_held() {
    on_thread_and_wait([this] {
      std::vector<std::function<void()>> held;
      {
        std::lock_guard lock(mutex_);
        holding_ = false;
        held.swap(held_);
      }
      for (auto& answer : held) answer();
    });
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  void activate(const std::string& id) { send_press("Activated", id); }
  void deactivate(const std::string& id) { send_press("Deactivated", id); }

  // The user changed keys in the desktop's settings: id -> trigger description. Plasma then
  // lists all of the session's shortcuts.
  void change(const std::map<std::string, std::string>& descriptions) {
    on_thread_and_wait([this, descriptions] {
      Listed changed(descriptions.begin(), descriptions.end());
      {
        std::lock_guard lock(mutex_);
        if (desktop_ == Desktop::plasma) {
          auto& component = components_[component_];
          for (const auto& [id, description] : descriptions) set_listed(component, id, description);
          changed = session_list();
        }
      }
      emit_changed(changed);
    });
  }

  int sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(creates_.size());
  }
  // The shortcuts in each CreateSession's options.
  std::vector<std::vector<Asked>> creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
  }
  std::vector<std::vector<Asked>> binds() const {
    std::lock_guard lock(mutex_);
    return binds_;
  }
  int lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // Plasma: how often System Settings' Shortcuts module was opened.
  int settings_opened() const {
    std::lock_guard lock(mutex_);
    return settings_opened_;
  }
  // Plasma: the names of the components that hold shortcuts, and what each holds.
  std::map<std::string, Listed> components() const {
    std::lock_guard lock(mutex_);
    return components_;
  }
  std::string session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Waits (in real time, for the other thread) until `done` holds.
  bool wait_for(const std::function<bool(const FakeShortcutsPortal&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

  // The text a desktop shows for a portal trigger, as Plasma writes it ("CTRL+ALT+k" gives
  // "Ctrl+Alt+K").
  static std::string describe(const std::string& trigger) {
    static const std::map<std::string, std::string> modifiers = {
        {"CTRL", "Ctrl"}, {"ALT", "Alt"}, {"SHIFT", "Shift"}, {"LOGO", "Meta"}};
    std::string text;
    std::size_t start = 0;
    while (true) {
      std::size_t plus = trigger.find('+', start);
      std::string piece = trigger.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      if (plus == std::string::npos) {
        if (piece.size() == 1) piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
        return text + piece;
      }
      auto found = modifiers.find(piece);
      text += (found == modifiers.end() ? piece : found->second) + "+";
      start = plus + 1;
    }
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
  static constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

  FakeShortcutsPortal() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  void run(std::promise<bool>& ready) {
    g_main_context_push_thread_default(context_);
    bool owned = connect();
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    if (connection_) {
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      if (session_object_) g_dbus_connection_unregister_object(connection_, session_object_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context_);
  }

  bool connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection_) return false;
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kPath, node_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    return registration_ && outcome == 1 /* PRIMARY_OWNER */;
  }

  void on_thread(std::function<void()> work) { shell::gtk::invoke_in(context_, std::move(work)); }

  void on_thread_and_wait(std::function<void()> work) {
    std::promise<void> done;
    on_thread([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  static std::string path_part(const std::string& sender) {
    std::string part = sender.substr(sender.starts_with(':') ? 1 : 0);
    for (char& c : part)
      if (c == '.') c = '_';
    return part;
  }

  static std::string option(GVariant* options, const char* name) {
    const char* value = nullptr;
    return g_variant_lookup(options, name, "&s", &value) ? value : "";
  }

  static std::vector<Asked> read_shortcuts(GVariant* list) {
    std::vector<Asked> asked;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
      asked.push_back({id, option(details, "description"), option(details, "preferred_trigger")});
      g_variant_unref(details);
    }
    return asked;
  }

  static void set_listed(Listed& listed, const std::string& id, const std::string& description) {
    auto found = std::ranges::find_if(listed, [&](const auto& entry) { return entry.first == id; });
    if (found != listed.end())
      found->second = description;
    else
      listed.emplace_back(id, description);
  }

  static GVariant* list_value(const Listed& shortcuts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, description] : shortcuts) {
      GVariantBuilder details;
      g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&details, "{sv}", "trigger_description", g_variant_new_string(description.c_str()));
      g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &details);
    }
    return g_variant_builder_end(&list);
  }

  // Plasma: the session's shortcuts with the keys its component holds. Under the lock.
  Listed session_list() {
    Listed listed;
    auto component = components_.find(component_);
    for (const std::string& id : session_ids_) {
      std::string description;
      if (component != components_.end()) {
        auto found = std::ranges::find_if(component->second, [&](const auto& entry) { return entry.first == id; });
        if (found != component->second.end()) description = found->second;
      }
      listed.emplace_back(id, description);
    }
    return listed;
  }

  // What a BindShortcuts-reading desktop binds for `asked`: the asked keys, except where
  // `others` says.
  Listed bound_list(const std::vector<Asked>& asked, const std::map<std::string, std::string>& others) {
    Listed bound;
    for (const Asked& shortcut : asked) {
      auto other = others.find(shortcut.id);
      bound.emplace_back(shortcut.id, other != others.end() ? other->second : describe(shortcut.preferred_trigger));
    }
    bound_ = bound;
    return bound;
  }

  void emit_changed(const Listed& shortcuts) {
    std::string session_path = session();
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ShortcutsChanged",
                                  g_variant_new("(o@a(sa{sv}))", session_path.c_str(), list_value(shortcuts)), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Sends a Response now, or when released while answers are held.
  void respond(const std::string& sender, const std::string& path, guint32 response,
               std::optional<Listed> shortcuts, std::string session = {}) {
    auto answer = [this, sender, path, response, shortcuts = std::move(shortcuts), session = std::move(session)] {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      if (shortcuts) g_variant_builder_add(&results, "{sv}", "shortcuts", list_value(*shortcuts));
      if (!session.empty()) g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      g_dbus_connection_emit_signal(connection_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(ua{sv})", response, &results), nullptr);
    };
    std::lock_guard lock(mutex_);
    if (holding_)
      held_.push_back(std::move(answer));
    else
      answer();
  }

  void send_press(const char* member, const std::string& id) {
    on_thread_and_wait([this, member, id] {
      std::string session_path = session();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, member,
                                    g_variant_new("(ost@a{sv})", session_path.c_str(), id.c_str(), guint64{0},
                                                  g_variant_builder_end(&options)),
                                    nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
  }

  void create_session(const std::string& sender, const std::string& request, GVariant* options) {
    std::string token = option(options, "session_handle_token");
    std::string session = std::string(kPath) + "/session/" + path_part(sender) + "/" + token;
    GVariant* list = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    std::vector<Asked> asked = list ? read_shortcuts(list) : std::vector<Asked>{};
    if (list) g_variant_unref(list);
    Desktop desktop;
    std::optional<Listed> listed;
    {
      std::lock_guard lock(mutex_);
      desktop = desktop_;
      creates_.push_back(asked);
      if (desktop != Desktop::refuses_sessions) session_ = session;
      if (desktop == Desktop::plasma) {
        // The component of a host app is named after the token alone.
        component_ = token;
        auto& component = components_[component_];
        session_ids_.clear();
        for (const Asked& shortcut : asked) {
          session_ids_.push_back(shortcut.id);
          if (std::ranges::none_of(component, [&](const auto& entry) { return entry.first == shortcut.id; }))
            component.emplace_back(shortcut.id, describe(shortcut.preferred_trigger));
        }
        listed = session_list();
      }
    }
    if (desktop == Desktop::refuses_sessions) return respond(sender, request, 2, std::nullopt);
    if (!session_object_) {
      static const GDBusInterfaceVTable vtable = {on_session_call, nullptr, nullptr, {}};
      session_object_ = g_dbus_connection_register_object(connection_, session.c_str(), node_->interfaces[1], &vtable,
                                                          this, nullptr, nullptr);
    }
    respond(sender, request, 0, std::move(listed), session);
  }

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* portal = static_cast<FakeShortcutsPortal*>(self);
    std::string name = method;
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    std::string request = std::string(kPath) + "/request/" + path_part(sender) + "/" + option(options, "handle_token");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    if (name == "CreateSession") {
      portal->create_session(sender, request, options);
    } else if (name == "BindShortcuts") {
      GVariant* list = g_variant_get_child_value(parameters, 1);
      std::vector<Asked> asked = read_shortcuts(list);
      g_variant_unref(list);
      std::unique_lock lock(portal->mutex_);
      portal->binds_.push_back(asked);
      Desktop desktop = portal->desktop_;
      auto others = portal->others_;
      Listed held;
      if (desktop == Desktop::plasma) {
        ++portal->settings_opened_;
        held = portal->session_list();
      }
      lock.unlock();
      if (desktop == Desktop::plasma) {
        portal->respond(sender, request, 0, held);
      } else if (desktop == Desktop::refuses) {
        portal->respond(sender, request, 2, std::nullopt);
      } else if (desktop == Desktop::answers_no_list) {
        portal->bound_list(asked, {});
        portal->respond(sender, request, 0, std::nullopt);
      } else {
        if (desktop != Desktop::binds_others) others.clear();
        portal->respond(sender, request, 0, portal->bound_list(asked, others));
      }
    } else if (name == "ListShortcuts") {
      std::unique_lock lock(portal->mutex_);
      ++portal->lists_;
      Listed listed = portal->desktop_ == Desktop::plasma ? portal->session_list() : portal->bound_;
      lock.unlock();
      portal->respond(sender, request, 0, listed);
    }
    g_variant_unref(options);
    portal->changed_.notify_all();
  }

  static void on_session_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer self) {
    auto* portal = static_cast<FakeShortcutsPortal*>(self);
    g_dbus_connection_unregister_object(portal->connection_, portal->session_object_);
    portal->session_object_ = 0;
    portal->bound_.clear();
    {
      std::lock_guard lock(portal->mutex_);
      portal->session_ids_.clear();
      ++portal->closes_;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    portal->changed_.notify_all();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError** error, gpointer self) {
    auto* portal = static_cast<FakeShortcutsPortal*>(self);
    std::lock_guard lock(portal->mutex_);
    if (portal->desktop_ == Desktop::no_shortcuts) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such interface “%s”", kInterface);
      return nullptr;
    }
    return g_variant_new_uint32(1);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint session_object_ = 0;

  // The portal thread's: what a BindShortcuts-reading desktop bound last.
  Listed bound_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Desktop desktop_ = Desktop::binds_as_asked;
  std::map<std::string, std::string> others_;
  std::string session_;
  // Plasma's components, the session's and the ids of its shortcuts.
  std::map<std::string, Listed> components_;
  std::string component_;
  std::vector<std::string> session_ids_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  int lists_ = 0;
  int closes_ = 0;
  int settings_opened_ = 0;
  std::vector<std::vector<Asked>> creates_;
  std::vector<std::vector<Asked>> binds_;
};

}  // namespace portal_test
