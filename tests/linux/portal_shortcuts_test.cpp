// Hot keys in Wayland sessions: the session detection, and the desktop portal's GlobalShortcuts
// interface against a fake portal on a private bus (a desktop that binds as asked, one that binds
// other keys or none, one that refuses, one that asks the user first, and none at all), also
// through the app's own `preferences` and `set_shortcut`.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/linux/portal_shortcuts.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/panel/panel_window.h"
#include "src/shortcuts/shortcuts.h"
#include "tests/support/app_launch.h"
#include "tests/linux/fake_shortcuts_portal.h"
#include "tools/test-tray-host/tray_host.h"

namespace {

using namespace std::chrono_literals;
using portal_test::FakeShortcutsPortal;
using Desktop = FakeShortcutsPortal::Desktop;
using Asked = FakeShortcutsPortal::Asked;

TEST(SessionDetection, WaylandIsWhatTheSessionSays) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool wayland;
  };
  const Case cases[] = {
      {{}, false},
      {{{"DISPLAY", ":0"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      // GDK on XWayland: DISPLAY is set as well.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, true},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(shell::gtk::is_wayland_session([&](const char* name) -> const char* {
                auto found = c.environment.find(name);
                return found == c.environment.end() ? nullptr : found->second.c_str();
              }),
              c.wayland);
  }
}

// What `bound` says of a key that the desktop left without keys.
const std::optional<std::optional<std::string>> kNoKey{std::in_place};

struct Delivered {
  shell::HotKey key;
  shell::HotKeyState state;
};

class PortalShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = tray_host::PrivateBus::start();
    if (started) bus = std::move(*started);
  }
  static void TearDownTestSuite() { bus.reset(); }

  void SetUp() override {
    if (!bus) GTEST_SKIP() << "no dbus-daemon";
  }

  // The fake desktop first, then the app with the portal facility.
  void start(bool with_portal = true, shell::gtk::PortalGlobalShortcuts::Options options = {}) {
    platform = std::make_shared<shell::testing::TestPlatform>();
    if (with_portal) {
      portal = FakeShortcutsPortal::start();
      ASSERT_TRUE(portal) << "the fake portal did not start";
    }
    hot_keys = std::make_shared<shell::gtk::PortalGlobalShortcuts>(
        [this](const shell::App& app, const shell::HotKey& key, shell::HotKeyState state) {
          delivered.push_back({key, state});
          if (app.has_state<quorvel::ShortcutState>()) quorvel::on_global_shortcut(app, key, state);
        },
        options);
    shell::AppBuilder builder(platform);
    builder.plugin<shell::NativePanelManager>(std::make_shared<shell::NativePanelManager>());
    builder.plugin<shell::KeyValueStore>(store);
    builder.plugin<shell::LoginItemManager>(std::make_shared<shell::testing::TestLoginItems>());
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    auto built = quorvel::testing::build_and_launch(builder, quorvel::testing::context_with_hidden_panel("app.quorvel.test", "1.0.0"));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(quorvel::setup_panel(*app));
  }

  void TearDown() override {
    // The panel's delegate holds the app.
    if (app && app->has_state<quorvel::PanelState>()) (void)app->plugin<shell::NativePanelManager>().remove("panel");
    app.reset();
    hot_keys.reset();
    portal.reset();
  }

  shell::HotKey key(const char* text) { return hot_keys->parse(text).value_or(shell::HotKey{}); }

  std::optional<std::optional<std::string>> bound(const char* text) {
    auto found = hot_keys->bound(key(text));
    if (!found) return std::nullopt;
    return found->accelerator;
  }

  // Presses arrive through the main thread, which the test pumps.
  bool delivered_count(std::size_t count) {
    return platform->run_until([&] { return delivered.size() >= count; }, 5s);
  }

  std::size_t binds() { return portal->binds().size(); }

  static inline std::unique_ptr<tray_host::PrivateBus> bus;
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::testing::MemoryKeyValueStore> store = std::make_shared<shell::testing::MemoryKeyValueStore>();
  std::unique_ptr<FakeShortcutsPortal> portal;
  std::shared_ptr<shell::gtk::PortalGlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
  std::vector<Delivered> delivered;
};

}  // namespace

TEST_F(PortalShortcuts, BindsEachKeyUnderItsNameAndDeliversItsPresses) {
  start();
  ASSERT_TRUE(hot_keys->available());
  EXPECT_EQ(portal->sessions(), 1);
  shell::HotKey open = key("Control+Alt+K"), toggle = key("Shift+Command+Space");
  ASSERT_TRUE(hot_keys->register_key(open, {"open", "Open Quorvel"}));
  ASSERT_TRUE(hot_keys->register_key(toggle, {"toggle", "Start or stop the timer"}));
  // The portal's list is the whole set each time.
  EXPECT_EQ(portal->binds(), (std::vector<std::vector<Asked>>{
                                 {{"open", "Open Quorvel", "CTRL+ALT+k"}},
                                 {{"open", "Open Quorvel", "CTRL+ALT+k"},
                                  {"toggle", "Start or stop the timer", "SHIFT+LOGO+space"}},
                             }));
  EXPECT_EQ(bound("Control+Alt+K"), std::optional<std::string>("Control+Alt+K"));
  EXPECT_EQ(bound("Shift+Command+Space"), std::optional<std::string>("Shift+Command+Space"));
  EXPECT_EQ(portal->sessions(), 1);

  portal->activate("toggle");
  portal->deactivate("toggle");
  ASSERT_TRUE(delivered_count(2));
  EXPECT_EQ(delivered[0].key, toggle);
  EXPECT_EQ(delivered[0].state, shell::HotKeyState::pressed);
  EXPECT_EQ(delivered[1].state, shell::HotKeyState::released);

  ASSERT_TRUE(hot_keys->unregister_key(open));
  ASSERT_TRUE(portal->wait_for([](const FakeShortcutsPortal& p) { return p.binds().size() == 3; }));
  EXPECT_EQ(portal->binds().back(), (std::vector<Asked>{{"toggle", "Start or stop the timer", "SHIFT+LOGO+space"}}));
  EXPECT_FALSE(hot_keys->unregister_key(open));
  // A press of a shortcut the app let go reaches nobody.
  portal->activate("open");
  portal->activate("toggle");
  ASSERT_TRUE(delivered_count(3));
  platform->run_until_idle();
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].key, toggle);
}

TEST_F(PortalShortcuts, WhatTheDesktopBindsIsWhatCounts) {
  struct Case {
    const char* name;
    Desktop desktop;
    std::map<std::string, std::string> others;
    bool registered;
    std::optional<std::optional<std::string>> bound;
  };
  const Case cases[] = {
      {"as asked", Desktop::binds_as_asked, {}, true, std::optional<std::string>("Control+Alt+K")},
      {"other keys", Desktop::binds_others, {{"open", "Meta+Shift+K"}}, true, std::optional<std::string>("Shift+Command+K")},
      {"keys outside the app's names", Desktop::binds_others, {{"open", "Ctrl+Return"}}, true,
       std::optional<std::string>("Control+Return")},
      // Not the app's key at all, then.
      {"no keys", Desktop::binds_others, {{"open", ""}}, false, std::nullopt},
      {"a refusal", Desktop::refuses, {}, false, std::nullopt},
      {"the list left out of the answer", Desktop::answers_no_list, {}, true, std::optional<std::string>("Control+Alt+K")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    delivered.clear();
    start();
    portal->set_desktop(c.desktop, c.others);
    EXPECT_EQ(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}).has_value(), c.registered);
    EXPECT_EQ(bound("Control+Alt+K"), c.bound);
    EXPECT_EQ(portal->lists(), c.desktop == Desktop::answers_no_list ? 1 : 0);
    // A key the desktop did not take is not the app's: it can be asked for again.
    if (!c.registered) {
      EXPECT_FALSE(hot_keys->unregister_key(key("Control+Alt+K")));
    }
  }
}

// A desktop that asks the user answers after the registration stopped waiting: the key counts as
// asked until then, and as bound once the answer came.
TEST_F(PortalShortcuts, ADesktopThatAsksTheUserAnswersLater) {
  start(true, {.answer_limit = 0ms});
  portal->set_desktop(Desktop::holds);
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
  EXPECT_EQ(bound("Control+Alt+K"), std::nullopt);
  ASSERT_TRUE(portal->wait_for([](const FakeShortcutsPortal& p) { return p.binds().size() == 1; }));
  portal->release_held();
  ASSERT_TRUE(platform->run_until([&] { return bound("Control+Alt+K").has_value(); }, 5s));
  EXPECT_EQ(bound("Control+Alt+K"), std::optional<std::string>("Control+Alt+K"));
}

// The user changes the keys in the desktop's own settings.
TEST_F(PortalShortcuts, ChangedShortcutsAreFollowed) {
  start();
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+S"), {"toggle", "Start or stop the timer"}));
  portal->change({{"open", "Meta+O"}});
  ASSERT_TRUE(platform->run_until([&] { return bound("Control+Alt+K") == std::optional<std::string>("Command+O"); }, 5s));
  EXPECT_EQ(bound("Control+Alt+S"), std::optional<std::string>("Control+Alt+S")) << "a shortcut not in the list keeps its keys";
  portal->change({{"open", ""}});
  ASSERT_TRUE(platform->run_until([&] { return bound("Control+Alt+K") == kNoKey; }, 5s));
}

TEST_F(PortalShortcuts, WithoutThePortalNothingIsBound) {
  start(false);
  EXPECT_FALSE(hot_keys->available());
  auto outcome = hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "no global shortcuts portal in this session");
}

// The app's own hot keys through the portal: `preferences` shows what the desktop bound, the file
// keeps what the user chose, a press reaches the app's handler, and a session without the portal
// says why nothing works.
TEST_F(PortalShortcuts, TheAppReportsWhatReallyFires) {
  start();
  portal->set_desktop(Desktop::binds_others, {{"toggle", "Meta+Shift+T"}});
  app->manage(quorvel::load_shortcuts(*app));
  auto reply = quorvel::preferences(*app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply->toggle_shortcut, "Shift+Command+T");
  EXPECT_TRUE(reply->conflicts.empty());
  EXPECT_FALSE(reply->shortcuts_unavailable);
  EXPECT_EQ(portal->binds().back(), (std::vector<Asked>{{"open", "Open Quorvel", "CTRL+ALT+k"},
                                                        {"toggle", "Start or stop the timer", "CTRL+ALT+s"}}));

  portal->activate("open");
  // The open key toggles the panel, which shows.
  ASSERT_TRUE(platform->run_until([&] { return app->state<quorvel::PanelState>().moments.lock()->shows == 1; }, 5s));

  // A change binds again; keys the desktop leaves without a binding are not taken.
  portal->set_desktop(Desktop::binds_others, {{"open", ""}});
  auto changed = quorvel::set_shortcut(*app, quorvel::ShortcutKind::open, "Control+Alt+J");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Another app or the desktop uses these keys. Choose others.");
  EXPECT_EQ(portal->binds().back(), (std::vector<Asked>{{"toggle", "Start or stop the timer", "CTRL+ALT+s"},
                                                        {"open", "Open Quorvel", "CTRL+ALT+k"}}))
      << "the old keys are asked back";
  portal->set_desktop(Desktop::binds_as_asked);
  ASSERT_TRUE(quorvel::set_shortcut(*app, quorvel::ShortcutKind::open, "Control+Alt+J"));
  EXPECT_EQ(quorvel::preferences(*app)->open_shortcut, "Control+Alt+J");
  EXPECT_EQ(store->store("preferences.json")->saved.at("openShortcut"), R"("Control+Alt+J")");

  TearDown();
  start(false);
  app->manage(quorvel::load_shortcuts(*app));
  reply = quorvel::preferences(*app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->conflicts, (std::vector<quorvel::ShortcutKind>{quorvel::ShortcutKind::open, quorvel::ShortcutKind::toggle}));
  EXPECT_EQ(reply->shortcuts_unavailable, "Global hot keys are not available in this Wayland session.");
}
