// Hot keys in Wayland sessions: the session detection, and the desktop portal's GlobalShortcuts
// interface against a fake portal on a private bus: desktops that bind BindShortcuts' list (as
// asked, other keys or none, a refusal, one that asks the user first, and none at all) and
// Plasma 5.27's, which binds CreateSession's set and opens its settings at every BindShortcuts;
// also through the app's own `preferences` and `set_shortcut`.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/app.h"
#include "shell/linux/hot_keys/portal_shortcuts.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/app/commands.h"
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
using quorvel::ShortcutKind;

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

// What `bound` says of a key that the desktop left without keys, or has not answered for yet.
const std::optional<std::optional<std::string>> kNoKey{std::in_place};

const Asked kOpen{"open", "Open Quorvel", "CTRL+ALT+k"};
const Asked kToggle{"toggle", "Start or stop the timer", "CTRL+ALT+s"};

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
  void start(Desktop desktop = Desktop::binds_as_asked) {
    portal = FakeShortcutsPortal::start(desktop);
    ASSERT_TRUE(portal) << "the fake portal did not start";
    start_app();
  }

  // The app alone: a new start on the same desktop.
  void start_app() {
    platform = std::make_shared<shell::testing::TestPlatform>();
    delivered.clear();
    hot_keys = std::make_shared<shell::gtk::PortalGlobalShortcuts>(
        [this](const shell::App& app, const shell::HotKey& key, shell::HotKeyState state) {
          delivered.push_back({key, state});
          if (app.has_state<quorvel::ShortcutState>()) quorvel::on_global_shortcut(app, key, state);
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
  }

  void stop_app() {
    // The panel's delegate holds the app.
    if (app && app->has_state<quorvel::PanelState>()) (void)app->plugin<shell::NativePanelManager>().remove("panel");
    app.reset();
    hot_keys.reset();
  }

  void TearDown() override {
    stop_app();
    portal.reset();
  }

  // The app's own start-up: both kinds from the file, handed over at once.
  void load() {
    app->manage(quorvel::load_shortcuts(*app));
    ASSERT_TRUE(answered());
  }

  // Waits until the desktop has answered every commit.
  bool answered() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    hot_keys->when_answered([done] { *done = true; });
    return platform->run_until([&] { return done->load(); }, 5s);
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

  quorvel::Preferences preferences() { return quorvel::preferences(*app).value_or(quorvel::Preferences{}); }

  std::uint64_t panel_shows() { return app->state<quorvel::PanelState>().moments.lock()->shows; }

  // `set_shortcut` as the page calls it; the reply is set once it comes.
  std::shared_ptr<std::optional<std::string>> send_set_shortcut(const std::string& args) {
    auto reply = std::make_shared<std::optional<std::string>>();
    shell::Invoke invoke{"set_shortcut", args, "panel", true, shell::Reply([reply](bool ok, std::string payload) {
                           *reply = (ok ? "resolved " : "rejected ") + payload;
                         })};
    EXPECT_TRUE(quorvel::dispatch_command(*app, invoke));
    return reply;
  }

  static inline std::unique_ptr<tray_host::PrivateBus> bus;
  std::shared_ptr<shell::testing::TestPlatform> platform;
  std::shared_ptr<shell::testing::MemoryKeyValueStore> store = std::make_shared<shell::testing::MemoryKeyValueStore>();
  std::unique_ptr<FakeShortcutsPortal> portal;
  std::shared_ptr<shell::gtk::PortalGlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
  std::vector<Delivered> delivered;
};

}  // namespace

// A desktop that binds BindShortcuts' list: the session carries the set as well, and the set is
// bound once, whole, after the new session was found to hold none of it.
TEST_F(PortalShortcuts, BindsTheWholeSetOnceAndDeliversItsPresses) {
  start();
  shell::HotKey open = key("Control+Alt+K"), toggle = key("Shift+Command+Space");
  ASSERT_TRUE(hot_keys->register_key(open, {"open", "Open Quorvel"}));
  ASSERT_TRUE(hot_keys->register_key(toggle, {"toggle", "Start or stop the timer"}));
  EXPECT_EQ(portal->sessions(), 0) << "nothing goes out before the commit";
  hot_keys->commit();
  ASSERT_TRUE(answered());
  const std::vector<Asked> set{kOpen, {"toggle", "Start or stop the timer", "SHIFT+LOGO+space"}};
  EXPECT_EQ(portal->creates(), std::vector<std::vector<Asked>>{set});
  EXPECT_EQ(portal->lists(), 1);
  EXPECT_EQ(portal->binds(), std::vector<std::vector<Asked>>{set});
  EXPECT_EQ(bound("Control+Alt+K"), std::optional<std::string>("Control+Alt+K"));
  EXPECT_EQ(bound("Shift+Command+Space"), std::optional<std::string>("Shift+Command+Space"));
  EXPECT_EQ(portal->session().substr(portal->session().rfind('/') + 1), "Quorvel") << "the app's name, at every start";

  portal->activate("toggle");
  portal->deactivate("toggle");
  ASSERT_TRUE(delivered_count(2));
  EXPECT_EQ(delivered[0].key, toggle);
  EXPECT_EQ(delivered[0].state, shell::HotKeyState::pressed);
  EXPECT_EQ(delivered[1].state, shell::HotKeyState::released);

  // A kind let go needs no request; its presses reach nobody.
  ASSERT_TRUE(hot_keys->unregister_key(open));
  hot_keys->commit();
  ASSERT_TRUE(answered());
  EXPECT_EQ(portal->binds().size(), 1u);
  EXPECT_FALSE(hot_keys->unregister_key(open));
  portal->activate("open");
  portal->activate("toggle");
  ASSERT_TRUE(delivered_count(3));
  platform->run_until_idle();
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].key, toggle);

  // Other keys: one request with the whole set; a commit without a change sends none.
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+J"), {"open", "Open Quorvel"}));
  hot_keys->commit();
  hot_keys->commit();
  ASSERT_TRUE(answered());
  ASSERT_EQ(portal->binds().size(), 2u);
  EXPECT_EQ(portal->binds().back(), (std::vector<Asked>{set[1], {"open", "Open Quorvel", "CTRL+ALT+j"}}));
  EXPECT_EQ(portal->sessions(), 1);
}

TEST_F(PortalShortcuts, WhatTheDesktopBindsIsWhatCounts) {
  struct Case {
    const char* name;
    Desktop desktop;
    std::map<std::string, std::string> others;
    std::optional<std::optional<std::string>> bound;
    int lists;
  };
  const Case cases[] = {
      {"as asked", Desktop::binds_as_asked, {}, std::optional<std::string>("Control+Alt+K"), 1},
      {"other keys", Desktop::binds_others, {{"open", "Meta+Shift+K"}}, std::optional<std::string>("Shift+Command+K"), 1},
      {"keys outside the app's names", Desktop::binds_others, {{"open", "Ctrl+Return"}},
       std::optional<std::string>("Control+Return"), 1},
      {"no keys", Desktop::binds_others, {{"open", ""}}, kNoKey, 1},
      {"a refusal", Desktop::refuses, {}, kNoKey, 1},
      {"the list left out of the answer", Desktop::answers_no_list, {}, std::optional<std::string>("Control+Alt+K"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start();
    portal->set_desktop(c.desktop, c.others);
    ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
    hot_keys->commit();
    ASSERT_TRUE(answered());
    EXPECT_EQ(bound("Control+Alt+K"), c.bound);
    EXPECT_EQ(portal->lists(), c.lists);
    // Kept whatever the desktop did: it may bind the keys later.
    EXPECT_TRUE(hot_keys->unregister_key(key("Control+Alt+K")));
  }
}

// A desktop that asks the user answers whenever the user does: nothing waits for it, the key
// counts as not bound until then, and the answer is awaited once it came.
TEST_F(PortalShortcuts, ADesktopThatAsksTheUserAnswersLater) {
  start();
  portal->hold_answers();
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
  hot_keys->commit();
  auto done = std::make_shared<std::atomic<bool>>(false);
  hot_keys->when_answered([done] { *done = true; });
  ASSERT_TRUE(portal->wait_for([](const FakeShortcutsPortal& p) { return p.held() == 1; }));
  EXPECT_EQ(bound("Control+Alt+K"), kNoKey);
  EXPECT_FALSE(done->load());
  portal->release_held();
  ASSERT_TRUE(platform->run_until([&] { return done->load(); }, 5s));
  EXPECT_EQ(bound("Control+Alt+K"), std::optional<std::string>("Control+Alt+K"));
}

// The user changes the keys in the desktop's own settings.
TEST_F(PortalShortcuts, ChangedShortcutsAreFollowed) {
  start();
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
  ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+S"), {"toggle", "Start or stop the timer"}));
  hot_keys->commit();
  ASSERT_TRUE(answered());
  portal->change({{"open", "Meta+O"}});
  ASSERT_TRUE(platform->run_until([&] { return bound("Control+Alt+K") == std::optional<std::string>("Command+O"); }, 5s));
  EXPECT_EQ(bound("Control+Alt+S"), std::optional<std::string>("Control+Alt+S")) << "a shortcut not in the list keeps its keys";
  portal->change({{"open", ""}});
  ASSERT_TRUE(platform->run_until([&] { return bound("Control+Alt+K") == kNoKey; }, 5s));
}

TEST_F(PortalShortcuts, WithoutThePortalNothingIsBound) {
  for (Desktop desktop : {Desktop::no_shortcuts, Desktop::refuses_sessions}) {
    SCOPED_TRACE(desktop == Desktop::no_shortcuts ? "no shortcuts interface" : "a portal that refuses sessions");
    TearDown();
    start(desktop);
    ASSERT_TRUE(hot_keys->register_key(key("Control+Alt+K"), {"open", "Open Quorvel"}));
    hot_keys->commit();
    ASSERT_TRUE(answered());
    EXPECT_FALSE(hot_keys->available());
    auto outcome = hot_keys->register_key(key("Control+Alt+S"), {"toggle", "Start or stop the timer"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "no global shortcuts portal in this session");
    // What `preferences` says then does not depend on how fast the portal said it.
    quorvel::Preferences reply;
    app->manage(quorvel::load_shortcuts(*app));
    reply = preferences();
    EXPECT_EQ(reply.conflicts, (std::vector<ShortcutKind>{ShortcutKind::open, ShortcutKind::toggle}));
    EXPECT_TRUE(reply.unbound.empty());
    EXPECT_EQ(reply.shortcuts_unavailable, "Global hot keys are not available in this Wayland session.");
  }
}

// Plasma 5.27: both keys bound from CreateSession's set, under the app's name, without opening
// its settings; a press toggles the panel.
TEST_F(PortalShortcuts, APlasmaDesktopBindsTheSetOfTheSession) {
  start(Desktop::plasma);
  load();
  EXPECT_EQ(portal->creates(), (std::vector<std::vector<Asked>>{{kOpen, kToggle}}));
  EXPECT_EQ(portal->settings_opened(), 0);
  EXPECT_TRUE(portal->binds().empty());
  EXPECT_EQ(portal->components(), (std::map<std::string, FakeShortcutsPortal::Listed>{
                                      {"Quorvel", {{"open", "Ctrl+Alt+K"}, {"toggle", "Ctrl+Alt+S"}}}}));
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
  EXPECT_TRUE(reply.conflicts.empty());
  EXPECT_TRUE(reply.unbound.empty());
  EXPECT_FALSE(reply.shortcuts_unavailable);

  portal->activate("open");
  ASSERT_TRUE(platform->run_until([&] { return panel_shows() == 1; }, 5s));
  EXPECT_EQ(portal->settings_opened(), 0) << "a show of the panel asks the desktop nothing";
}

// At most one request per change, none at a start whose set the session already holds, and the
// user's own keys kept across a restart.
TEST_F(PortalShortcuts, APlasmaDesktopIsAskedOncePerChange) {
  start(Desktop::plasma);
  load();
  auto changed = send_set_shortcut(R"({"kind":"open","accelerator":"Control+Alt+J"})");
  ASSERT_TRUE(platform->run_until([&] { return changed->has_value(); }, 5s));
  EXPECT_EQ(*changed, "resolved null");
  EXPECT_EQ(portal->settings_opened(), 1);
  EXPECT_EQ(portal->binds().back(), (std::vector<Asked>{kToggle, {"open", "Open Quorvel", "CTRL+ALT+j"}}));
  // Plasma keeps the keys it holds and lets the user change them in its settings, which it opened.
  EXPECT_EQ(preferences().open_shortcut, "Control+Alt+K");
  EXPECT_EQ(store->store("preferences.json")->saved.at("openShortcut"), R"("Control+Alt+J")");

  // Off and on again with the same keys: the session still holds them.
  for (const char* args : {R"({"kind":"toggle","accelerator":null})", R"({"kind":"toggle","accelerator":"Control+Alt+S"})"}) {
    auto reply = send_set_shortcut(args);
    ASSERT_TRUE(platform->run_until([&] { return reply->has_value(); }, 5s));
    EXPECT_EQ(*reply, "resolved null");
  }
  EXPECT_EQ(portal->settings_opened(), 1);
  EXPECT_EQ(preferences().toggle_shortcut, "Control+Alt+S");
  EXPECT_TRUE(preferences().unbound.empty());

  portal->change({{"open", "Ctrl+Alt+O"}});
  ASSERT_TRUE(platform->run_until([&] { return preferences().open_shortcut == "Control+Alt+O"; }, 5s));
  stop_app();
  start_app();
  load();
  EXPECT_EQ(portal->sessions(), 2);
  EXPECT_EQ(portal->settings_opened(), 1);
  EXPECT_EQ(portal->components().size(), 1u) << "the same name at every start";
  EXPECT_EQ(preferences().open_shortcut, "Control+Alt+O");
}

// A kind turned on that the session does not hold: such a desktop takes it only with a new
// session, which opens no settings either.
TEST_F(PortalShortcuts, APlasmaSessionIsMadeAnewForAKindItDoesNotHold) {
  store->store("preferences.json")->values["toggleShortcut"] = "null";
  start(Desktop::plasma);
  load();
  EXPECT_EQ(portal->creates(), (std::vector<std::vector<Asked>>{{kOpen}}));
  auto reply = send_set_shortcut(R"({"kind":"toggle","accelerator":"Control+Alt+S"})");
  ASSERT_TRUE(platform->run_until([&] { return reply->has_value(); }, 5s));
  EXPECT_EQ(*reply, "resolved null");
  EXPECT_EQ(portal->closes(), 1);
  EXPECT_EQ(portal->creates(), (std::vector<std::vector<Asked>>{{kOpen}, {kOpen, kToggle}}));
  EXPECT_EQ(portal->settings_opened(), 0);
  EXPECT_EQ(preferences().toggle_shortcut, "Control+Alt+S");
  EXPECT_TRUE(preferences().unbound.empty());
  portal->activate("toggle");
  ASSERT_TRUE(delivered_count(1));
  EXPECT_EQ(delivered[0].key, key("Control+Alt+S"));
}

// A kind the desktop left without keys stays in the set: `preferences` says it is not bound
// (no clash), a later bind still asks for it, and keys set in the desktop's settings work.
TEST_F(PortalShortcuts, AnUnboundKindIsKeptAndComesBack) {
  for (Desktop desktop : {Desktop::plasma, Desktop::binds_others}) {
    SCOPED_TRACE(desktop == Desktop::plasma ? "Plasma" : "a desktop that binds the asked list");
    TearDown();
    store = std::make_shared<shell::testing::MemoryKeyValueStore>();
    start(desktop);
    portal->set_desktop(desktop, {{"toggle", ""}});
    load();
    if (desktop == Desktop::plasma) portal->change({{"toggle", ""}});
    ASSERT_TRUE(platform->run_until([&] { return !preferences().unbound.empty(); }, 5s));
    quorvel::Preferences reply = preferences();
    EXPECT_EQ(reply.unbound, std::vector<ShortcutKind>{ShortcutKind::toggle});
    EXPECT_TRUE(reply.conflicts.empty());
    EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S") << "the asked keys stay shown";

    auto changed = send_set_shortcut(R"({"kind":"open","accelerator":"Control+Alt+J"})");
    ASSERT_TRUE(platform->run_until([&] { return changed->has_value(); }, 5s));
    ASSERT_FALSE(portal->binds().empty());
    EXPECT_EQ(portal->binds().back().front(), kToggle);

    portal->change({{"toggle", "Ctrl+Alt+T"}});
    ASSERT_TRUE(platform->run_until([&] { return preferences().toggle_shortcut == "Control+Alt+T"; }, 5s));
    EXPECT_TRUE(preferences().unbound.empty());
    portal->activate("toggle");
    ASSERT_TRUE(delivered_count(1));
    EXPECT_EQ(delivered[0].key, key("Control+Alt+S"));
  }
}

// The main thread never waits for the desktop: the start-up and `set_shortcut` return at once
// while a desktop asking the user holds every answer, a timer on the loop keeps firing, and the
// change is answered once the desktop has (or, after the limit on the app's clock, with what is
// known by then).
TEST_F(PortalShortcuts, TheLoopRunsWhileTheDesktopTakesItsTime) {
  for (bool desktop_answers : {true, false}) {
    SCOPED_TRACE(desktop_answers ? "the desktop answers" : "the limit passes");
    TearDown();
    store = std::make_shared<shell::testing::MemoryKeyValueStore>();
    portal = FakeShortcutsPortal::start(Desktop::plasma);
    ASSERT_TRUE(portal);
    portal->hold_answers();
    std::atomic<bool> ticking = true;
    std::atomic<int> ticks = 0;
    std::vector<std::chrono::steady_clock::time_point> tick_times;
    std::thread ticker;
    start_app();
    ticker = std::thread([&, platform = platform] {
      while (ticking) {
        platform->post([&] {
          ++ticks;
          tick_times.push_back(std::chrono::steady_clock::now());
        });
        std::this_thread::sleep_for(20ms);
      }
    });
    app->manage(quorvel::load_shortcuts(*app));
    ASSERT_TRUE(portal->wait_for([](const FakeShortcutsPortal& p) { return p.held() == 1; }));
    auto changed = send_set_shortcut(R"({"kind":"open","accelerator":"Control+Alt+J"})");
    EXPECT_TRUE(platform->run_until([&] { return ticks >= 25; }, 10s));
    EXPECT_FALSE(changed->has_value()) << "answered before the desktop did";
    EXPECT_EQ(preferences().unbound, (std::vector<ShortcutKind>{ShortcutKind::open, ShortcutKind::toggle}));

    if (desktop_answers) {
      portal->release_held();
      ASSERT_TRUE(platform->run_until([&] { return changed->has_value(); }, 5s));
      EXPECT_EQ(preferences().open_shortcut, "Control+Alt+K");
      EXPECT_TRUE(preferences().unbound.empty());
      EXPECT_EQ(portal->settings_opened(), 1);
    } else {
      platform->advance(quorvel::kDesktopAnswerLimit - 1ms);
      platform->run_until_idle();
      EXPECT_FALSE(changed->has_value());
      platform->advance(1ms);
      ASSERT_TRUE(platform->run_until([&] { return changed->has_value(); }, 5s));
      EXPECT_EQ(preferences().unbound, (std::vector<ShortcutKind>{ShortcutKind::open, ShortcutKind::toggle}));
      portal->release_held();
    }
    EXPECT_EQ(*changed, "resolved null");
    ticking = false;
    ticker.join();
    platform->run_until_idle();
    for (std::size_t i = 1; i < tick_times.size(); ++i)
      EXPECT_LT(tick_times[i] - tick_times[i - 1], 2s) << "the loop stood still";
  }
}
