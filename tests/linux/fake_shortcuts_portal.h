#pragma once

// A stand-in for the desktop portal's GlobalShortcuts interface on the test's bus, as the test
// tray host is for the status item: it owns org.freedesktop.portal.Desktop, records
// CreateSession and BindShortcuts, answers with the keys its desktop binds, and sends
// Activated, Deactivated and ShortcutsChanged when told. It runs on a thread and main context
// of its own, so a caller that blocks while it waits for the answer still gets it.

#include <gio/gio.h>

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
#include <vector>

#include "shell/linux/gobject_ref.h"

namespace portal_test {

class FakeShortcutsPortal {
 public:
  // How the desktop answers BindShortcuts.
  enum class Desktop {
    binds_as_asked,
    binds_others,     // `others` says what it binds for some ids instead ("" for no key)
    refuses,          // the request fails
    holds,            // no answer until release_held (a desktop asking the user)
    answers_no_list,  // succeeds but leaves the list out of its answer (ListShortcuts has it)
  };
  struct Asked {
    std::string id, description, preferred_trigger;
    bool operator==(const Asked&) const = default;
  };

  // Null when the bus or the name cannot be had.
  static std::unique_ptr<FakeShortcutsPortal> start() {
    std::unique_ptr<FakeShortcutsPortal> portal(new FakeShortcutsPortal());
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

  // Answers the held BindShortcuts, binding as asked.
  void release_held() {
    on_thread_and_wait([this] {
      auto held = std::move(held_);
      held_.clear();
      for (auto& [sender, path, shortcuts] : held) respond(sender, path, 0, bound_list(shortcuts, {}));
    });
  }

  void activate(const std::string& id) { send_press("Activated", id); }
  void deactivate(const std::string& id) { send_press("Deactivated", id); }

  // The user changed keys in the desktop's settings: id -> trigger description.
  void change(const std::map<std::string, std::string>& descriptions) {
    on_thread_and_wait([this, descriptions] {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
      for (const auto& [id, description] : descriptions) add_bound(&list, id, description);
      g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ShortcutsChanged",
                                    g_variant_new("(oa(sa{sv}))", session_.c_str(), &list), nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
  }

  int sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<std::vector<Asked>> binds() const {
    std::lock_guard lock(mutex_);
    return binds_;
  }
  int lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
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
</node>)xml";

  struct Held {
    std::string sender, path;
    std::vector<Asked> shortcuts;
  };

  FakeShortcutsPortal() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  void run(std::promise<bool>& ready) {
    g_main_context_push_thread_default(context_);
    bool owned = connect();
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    if (connection_) {
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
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

  static void add_bound(GVariantBuilder* list, const std::string& id, const std::string& description) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&details, "{sv}", "trigger_description", g_variant_new_string(description.c_str()));
    g_variant_builder_add(list, "(sa{sv})", id.c_str(), &details);
  }

  // What the desktop binds for `asked`: the asked keys, except where `others` says.
  std::vector<std::pair<std::string, std::string>> bound_list(const std::vector<Asked>& asked,
                                                              const std::map<std::string, std::string>& others) {
    std::vector<std::pair<std::string, std::string>> bound;
    for (const Asked& shortcut : asked) {
      auto other = others.find(shortcut.id);
      bound.emplace_back(shortcut.id, other != others.end() ? other->second : describe(shortcut.preferred_trigger));
    }
    bound_ = bound;
    return bound;
  }

  void respond(const std::string& sender, const std::string& path, guint32 response,
               const std::optional<std::vector<std::pair<std::string, std::string>>>& shortcuts) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (shortcuts) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
      for (const auto& [id, description] : *shortcuts) add_bound(&list, id, description);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
    }
    g_dbus_connection_emit_signal(connection_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
  }

  void send_press(const char* member, const std::string& id) {
    on_thread_and_wait([this, member, id] {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, member,
                                    g_variant_new("(ost@a{sv})", session_.c_str(), id.c_str(), guint64{0},
                                                  g_variant_builder_end(&options)),
                                    nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
  }

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* portal = static_cast<FakeShortcutsPortal*>(self);
    std::string name = method;
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    std::string request = std::string(kPath) + "/request/" + path_part(sender) + "/" + option(options, "handle_token");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    std::unique_lock lock(portal->mutex_);
    if (name == "CreateSession") {
      portal->session_ = std::string(kPath) + "/session/" + path_part(sender) + "/" + option(options, "session_handle_token");
      ++portal->sessions_;
      std::string session = portal->session_;
      lock.unlock();
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      g_dbus_connection_emit_signal(portal->connection_, sender, request.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(ua{sv})", 0u, &results), nullptr);
    } else if (name == "BindShortcuts") {
      std::vector<Asked> asked;
      GVariantIter* iter = nullptr;
      const char* id = nullptr;
      GVariant* details = nullptr;
      g_variant_get(parameters, "(&oa(sa{sv})&s@a{sv})", nullptr, &iter, nullptr, nullptr);
      while (g_variant_iter_next(iter, "(&s@a{sv})", &id, &details)) {
        asked.push_back({id, option(details, "description"), option(details, "preferred_trigger")});
        g_variant_unref(details);
      }
      g_variant_iter_free(iter);
      portal->binds_.push_back(asked);
      Desktop desktop = portal->desktop_;
      auto others = portal->others_;
      if (desktop == Desktop::holds) portal->held_.push_back({sender, request, asked});
      lock.unlock();
      if (desktop == Desktop::refuses) {
        portal->respond(sender, request, 2, std::nullopt);
      } else if (desktop == Desktop::answers_no_list) {
        portal->bound_list(asked, {});
        portal->respond(sender, request, 0, std::nullopt);
      } else if (desktop != Desktop::holds) {
        if (desktop != Desktop::binds_others) others.clear();
        portal->respond(sender, request, 0, portal->bound_list(asked, others));
      }
    } else if (name == "ListShortcuts") {
      ++portal->lists_;
      lock.unlock();
      portal->respond(sender, request, 0, portal->bound_);
    }
    g_variant_unref(options);
    portal->changed_.notify_all();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                   gpointer) {
    return g_variant_new_uint32(1);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;

  // The portal thread's: the session and what the desktop bound last.
  std::string session_;
  std::vector<std::pair<std::string, std::string>> bound_;
  std::vector<Held> held_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Desktop desktop_ = Desktop::binds_as_asked;
  std::map<std::string, std::string> others_;
  int sessions_ = 0;
  int lists_ = 0;
  std::vector<std::vector<Asked>> binds_;
};

}  // namespace portal_test
