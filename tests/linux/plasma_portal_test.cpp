// Hot keys against the real desktop portal of a Plasma 5.27 Wayland session: kwin_wayland
// --virtual (which holds kglobalaccel), xdg-desktop-portal and its KDE backend, started by
// scripts/run-headless.sh --kwin. kglobalaccel's own D-Bus API shows what was registered and
// presses the keys; a bus monitor counts the BindShortcuts calls, each of which would open
// System Settings. Where no such session can run, the test says so and skips.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/linux/hot_keys/portal_shortcuts.h"
#include "shell/linux/shared/desktop_portal.h"
#include "shell/linux/shared/gobject_ref.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/panel/panel_window.h"
#include "src/shortcuts/shortcuts.h"
#include "tests/support/app_launch.h"

namespace {

using namespace std::chrono_literals;

// Qt's key codes, as kglobalaccel keeps them.
constexpr int kControl = 0x04000000, kAlt = 0x08000000;
// Qt keeps a letter key as its ASCII capital, and a stored key as the OR of the modifier bits and
// that code: Control+Alt+K is 0x04000000 | 0x08000000 | 0x4B = 0x0C00004B.
constexpr int kKeyK = 0x4B, kKeyO = 0x4F, kKeyS = 0x53;

// The connection is made once per process. If the session bus cannot be reached it stays null for
// every later call, and missing_session reports that.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A method call on the session bus; none when it failed.
GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* parameters,
               std::string* failure = nullptr) {
  shell::gtk::ErrorSlot error;
  // The call blocks the test thread for up to 10 s and consumes a floating `parameters` variant. A
  // non-null reply belongs to the caller, who must unref it.
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), name, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.out());
  // The failure text is written only when the caller passes a place for it; an empty reply with no
  // GError reads "no reply".
  if (!reply && failure) *failure = error.get() ? error.get()->message : "no reply";
  return reply;
}

// Why this machine cannot run a Plasma session's portal, or nothing.
std::optional<std::string> missing_session() {
  // Any non-empty value is taken as the reason and returned as it is; an empty value counts as
  // unset.
  if (const char* failed = std::getenv("QUORVEL_HEADLESS_KWIN_FAILED"); failed && *failed) return std::string(failed);
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return "no Plasma Wayland session here (scripts/run-headless.sh --kwin starts one)";
  if (!session_bus()) return "no session bus";
  // If the query itself fails, has_owner stays FALSE, so an unanswered bus reads as kglobalaccel
  // being absent.
  GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", "org.kde.kglobalaccel"));
  gboolean has_owner = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  if (!has_owner) return "kglobalaccel is not on the session bus";
  std::string failure;
  // Reading the interface's version property is the probe: a portal without GlobalShortcuts
  // answers with an error, and the error's text is appended to the reason.
  GVariant* version = call(shell::gtk::kPortalName, shell::gtk::kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), &failure);
  if (!version) return "the desktop portal offers no GlobalShortcuts (xdg-desktop-portal-kde?): " + failure;
  g_variant_unref(version);
  return std::nullopt;
}

// Counts the calls of one portal method on the bus: a monitor connection of its own, which may
// send nothing once it monitors, so every message but the reply to becoming one is dropped.
class MethodCounter {
 public:
  // Uses a second connection to the same session bus, because after BecomeMonitor that connection
  // may send nothing. If it cannot connect, monitoring_ stays false and the fixture's SetUp fails.
  explicit MethodCounter(std::string member) : member_(std::move(member)) {
    shell::gtk::OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    // The filter is installed before BecomeMonitor, so every monitored message passes through it.
    g_dbus_connection_add_filter(connection_, filter, this, nullptr);
    // The match rule limits the monitor to method calls on the GlobalShortcuts interface. The
    // array is null-terminated for the ^as format.
    const char* rules[] = {"type='method_call',interface='org.freedesktop.portal.GlobalShortcuts'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                  g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    // Only a reply from the bus means the connection became a monitor. A refusal or the 5 s
    // timeout leaves it false.
    monitoring_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
  }
  ~MethodCounter() {
    if (!connection_) return;
    // Closing before the unref ends the monitoring on the bus side at once.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool monitoring() const { return monitoring_; }
  int count() const { return count_; }

 private:
  // GIO calls filters on its worker thread. Returning the message keeps it; returning nullptr
  // after the unref drops it.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    auto* counter = static_cast<MethodCounter*>(self);
    if (!incoming) return message;
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    // Replies and errors must pass, or the reply to BecomeMonitor would never reach the waiting
    // call_sync.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
    const char* member = g_dbus_message_get_member(message);
    // Only method calls whose member matches exactly are counted; a call without a member never
    // counts.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && member && counter->member_ == member) ++counter->count_;
    g_object_unref(message);
    return nullptr;
  }

  std::string member_;
  GDBusConnection* connection_ = nullptr;
  bool monitoring_ = false;
  // Atomic because it is incremented on the GDBus worker thread and read on the test thread.
  std::atomic<int> count_ = 0;
};

// kglobalaccel's own view: the components, and per action of one of them its keys.
std::vector<std::string> components() {
  // Returns object paths such as "/component/Quorvel". An empty list means the call failed or
  // nothing is registered.
  std::vector<std::string> names;
  GVariant* reply = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents", nullptr);
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  const char* path = nullptr;
  // "&o" borrows each string from the reply, so the paths are copied into the vector before the
  // reply is unrefed.
  g_variant_get(reply, "(ao)", &iter);
  while (g_variant_iter_next(iter, "&o", &path)) names.push_back(path);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

// Maps each action's name to its current key codes, e.g. {"open", {0x0C00004B}}. A failed call
// gives an empty map, and a repeated action name keeps the last entry.
std::map<std::string, std::vector<int>> component_keys(const std::string& path) {
  std::map<std::string, std::vector<int>> keys;
  GVariant* reply = call("org.kde.kglobalaccel", path.c_str(), "org.kde.kglobalaccel.Component", "allShortcutInfos", nullptr);
  if (!reply) return keys;
  // The reply's only child is the array of per-action info structures.
  GVariant* infos = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(infos); ++i) {
    GVariant* info = g_variant_get_child_value(infos, i);
    // The code reads field 0 of each structure as the action name and field 6 as the list of int32
    // key codes.
    GVariant* action = g_variant_get_child_value(info, 0);
    GVariant* current = g_variant_get_child_value(info, 6);
    std::vector<int> codes;
    for (gsize k = 0; k < g_variant_n_children(current); ++k) {
      GVariant* code = g_variant_get_child_value(current, k);
      codes.push_back(g_variant_get_int32(code));
      g_variant_unref(code);
    }
    keys[g_variant_get_string(action, nullptr)] = codes;
    g_variant_unref(current);
    g_variant_unref(action);
    g_variant_unref(info);
  }
  g_variant_unref(infos);
  g_variant_unref(reply);
  return keys;
}

class PlasmaPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test skips before any monitor exists, so bind_calls is null then and TearDown sees no
    // app.
    if (auto missing = missing_session()) GTEST_SKIP() << *missing;
    // The monitor is made before the app starts, so every BindShortcuts from either start in a
    // test is counted.
    bind_calls = std::make_unique<MethodCounter>("BindShortcuts");
    ASSERT_TRUE(bind_calls->monitoring()) << "the bus refused a monitor";
  }

  void start_app() {
    platform = std::make_shared<shell::testing::TestPlatform>();
    hot_keys = std::make_shared<shell::gtk::PortalGlobalShortcuts>(
        [](const shell::App& app, const shell::HotKey& key, shell::HotKeyState state) {
          quorvel::on_global_shortcut(app, key, state);
        });
    shell::AppBuilder builder(platform);
    builder.plugin<shell::NativePanelManager>(std::make_shared<shell::NativePanelManager>());
    builder.plugin<shell::KeyValueStore>(store);
    builder.plugin<shell::LoginItemManager>(std::make_shared<shell::testing::TestLoginItems>());
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    shell::AppContext context = quorvel::testing::context_with_hidden_panel("app.quorvel.test", "1.0.0");
    context.package.product_name = "Quorvel";
    auto built = quorvel::testing::build_and_launch(builder, std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(quorvel::setup_panel(*app));
    app->manage(quorvel::load_shortcuts(*app));
    // The portal and its backend may be started on demand.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared and captured by value, so a late answer after a timed-out wait still
    // writes to live memory. Thirty seconds leaves time for the portal to be started on demand.
    hot_keys->when_answered([done] { *done = true; });
    ASSERT_TRUE(platform->run_until([&] { return done->load(); }, 30s)) << "the portal did not answer";
  }

  void stop_app() {
    // The panel is removed only when setup_panel made its state, and the result is ignored. The
    // app is reset before the hot-key facility it was built with.
    if (app && app->has_state<quorvel::PanelState>()) (void)app->plugin<shell::NativePanelManager>().remove("panel");
    app.reset();
    hot_keys.reset();
  }

  void TearDown() override { stop_app(); }

  // An absent answer reads as default Preferences, so the checks on its fields fail instead of
  // crashing.
  quorvel::Preferences preferences() { return quorvel::preferences(*app).value_or(quorvel::Preferences{}); }

  // Copies the moments while holding their lock, so each poll sees a consistent snapshot.
  quorvel::PanelMoments moments() { return *app->state<quorvel::PanelState>().moments.lock(); }

  bool invoke(const char* action) {
    std::string failure;
    // invokeShortcut makes kglobalaccel trigger the action as though its keys were pressed, with
    // no real input device.
    GVariant* reply = call("org.kde.kglobalaccel", "/component/Quorvel", "org.kde.kglobalaccel.Component",
                           "invokeShortcut", g_variant_new("(s)", action), &failure);
    // A failed call is recorded without ending the test; the false return lets the caller's ASSERT
    // stop it.
    if (!reply) ADD_FAILURE() << failure;
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  std::unique_ptr<MethodCounter> bind_calls;
  std::shared_ptr<shell::testing::TestPlatform> platform;
  // The store outlives stop_app and start_app, so a second start reads what the first one saved.
  std::shared_ptr<shell::testing::MemoryKeyValueStore> store = std::make_shared<shell::testing::MemoryKeyValueStore>();
  std::shared_ptr<shell::gtk::PortalGlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
};

}  // namespace

TEST_F(PlasmaPortal, BothKeysAreRegisteredUnderTheAppsNameAndToggleThePanel) {
  start_app();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
  EXPECT_TRUE(reply.conflicts.empty());
  EXPECT_TRUE(reply.unbound.empty());
  EXPECT_FALSE(reply.shortcuts_unavailable);

  std::vector<std::string> registered = components();
  // Exactly one component under the app's name: a second start must reuse it, which the later size
  // check relies on.
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "/component/Quorvel"), 1);
  // Expected codes: 0x0C00004B for open and 0x0C000053 for toggle.
  EXPECT_EQ(component_keys("/component/Quorvel"),
            (std::map<std::string, std::vector<int>>{{"open", {kControl | kAlt | kKeyK}},
                                                     {"toggle", {kControl | kAlt | kKeyS}}}));
  EXPECT_EQ(bind_calls->count(), 0) << "each BindShortcuts opens System Settings";

  ASSERT_TRUE(invoke("open"));
  // run_until pumps the loop while polling, so the Activated signal from kglobalaccel can be
  // delivered.
  ASSERT_TRUE(platform->run_until([&] { return moments().shows == 1; }, 10s)) << "no Activated for the open key";
  // This moves only the test platform's clock; no real time passes.
  platform->advance(400ms);  // past the guard against re-opening
  ASSERT_TRUE(invoke("open"));
  ASSERT_TRUE(platform->run_until([&] { return moments().hidden_at.has_value(); }, 10s));

  // The user's own keys, set in the desktop's settings, are followed and kept for the next start,
  // which asks the desktop nothing: the session it makes already holds the set.
  std::string failure;
  // The first array names component, action, component display name and action display name. The
  // key list holds one entry: Control+Alt+O, 0x0C00004F, followed by three empty slots.
  GVariant* set = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "setForeignShortcutKeys",
                       g_variant_new_parsed("(['Quorvel', 'open', 'Quorvel', 'Open Quorvel'], [([%i, 0, 0, 0],)])",
                                            kControl | kAlt | kKeyO),
                       &failure);
  ASSERT_TRUE(set) << failure;
  g_variant_unref(set);
  // Succeeds only once the change signal from the desktop has reached the app's preferences.
  ASSERT_TRUE(platform->run_until([&] { return preferences().open_shortcut == "Control+Alt+O"; }, 10s))
      << "no ShortcutsChanged";
  // A full restart inside one test: bind_calls and store carry over, while the app and the hot-key
  // facility are built anew.
  stop_app();
  start_app();
  EXPECT_EQ(preferences().open_shortcut, "Control+Alt+O");
  EXPECT_EQ(preferences().toggle_shortcut, "Control+Alt+S");
  // An unchanged component count means the second start registered no new component.
  EXPECT_EQ(components().size(), registered.size());
  // Zero across both starts: neither the first binding nor the restart called BindShortcuts.
  EXPECT_EQ(bind_calls->count(), 0);
}
