// The two global hot keys: loading from the preferences file, the press handler and the
// `preferences` and `set_shortcut` bodies, on the in-memory backend.

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/core/app.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/panel/panel_window.h"
#include "src/shortcuts/shortcuts.h"

namespace {

using quorvel::ShortcutKind;
using shell::testing::MemoryKeyValueStore;
using shell::testing::TestGlobalShortcuts;
using shell::testing::TestLoginItems;

// Each message is compared whole against what set_shortcut returns, so wording in the shortcut
// code and here must match. The first is for keys the facility cannot parse, the second for keys
// the other kind already holds, the third for a registration the facility refuses, and the fourth
// for a session with no hot keys at all.
constexpr const char* kUnusable = "Quorvel can't use these keys. Choose others.";
constexpr const char* kOtherUses = "The other shortcut uses these keys.";
constexpr const char* kTaken = "Another app or the desktop uses these keys. Choose others.";
constexpr const char* kUnavailable = "Global hot keys are not available in this Wayland session.";

// Each case configures the doubles first (refuse, fail_open, desktop_binds, unavailable), then
// calls start(). Table cases call reset() before each row, because an app manages only one value
// of each type and a second start() on the same app would not replace the shortcut state.
class Shortcuts : public ::testing::Test {
 protected:
  // Builds the app with the preferences file holding `stored` (key -> JSON text) and loads the
  // hot keys as the setup step does.
  void start(std::map<std::string, std::string> stored = {}) {
    // The values are JSON text, so "null" and "\"Alt+F5\"" differ. They are seeded before the app
    // is built, so load_shortcuts reads them as stored values. insert keeps any entry already
    // present under the same key.
    store->store("preferences.json")->values.insert(stored.begin(), stored.end());
    shell::AppBuilder builder(platform);
    // The fixture keeps its own pointers to the store, login items and hot keys, so a case can
    // read their counters and flip their failure switches after the app holds them.
    builder.plugin<shell::NativePanelManager>(std::make_shared<shell::NativePanelManager>());
    builder.plugin<shell::KeyValueStore>(store);
    builder.plugin<shell::LoginItemManager>(login_items);
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    shell::AppContext context;
    shell::WindowConfig panel;
    panel.label = "panel";
    // The panel starts hidden. The first press of the open key therefore shows it and produces one
    // panel-shown event, which panel_toggles counts as one.
    panel.visible = false;
    context.windows = {panel};
    // Only the panel may call listen. Without this grant the three listen calls below are
    // rejected, no event ever reaches the panel, and every count reads zero.
    context.permissions.grants.push_back({"plugin:event|listen", {"panel"}, {}, true, std::nullopt});
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built);
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    // Listening is what makes emitted events run as scripts in the panel window. Each event gets
    // its own handler number, 1 to 3. The reply is thrown away.
    int handler = 0;
    for (const char* event : {"toggle-timer", "panel-shown", "panel-hidden"}) {
      // For the first event this builds {"event":"toggle-timer","handler":1}.
      std::string args = std::string(R"({"event":")") + event + R"(","handler":)" + std::to_string(++handler) + "}";
      app->handle_invoke({"plugin:event|listen", args, "panel", true, shell::Reply([](bool, std::string) {})});
    }
    // ASSERT_TRUE in a helper returns only from start(), not from the test. A failed panel setup
    // therefore leaves the shortcuts unloaded, and later checks fail on their own.
    ASSERT_TRUE(quorvel::setup_panel(*app));
    // The loaded bindings become managed state, and bindings() reads them back through
    // state<ShortcutState>().
    app->manage(quorvel::load_shortcuts(*app));
  }

  // The panel's delegate holds the app; without this the app would outlive its case.
  void TearDown() override {
    // This runs only when setup_panel got as far as managing PanelState. A case that never called
    // start(), or stopped early, skips removal. The result of remove is ignored.
    if (app && app->has_state<quorvel::PanelState>()) (void)app->plugin<shell::NativePanelManager>().remove("panel");
  }

  // A fresh machine for the next case of a table.
  void reset() {
    // gtest calls TearDown once, at the end of the test, so each table row calls it itself. The
    // platform, store and hot keys are then replaced so that refusals, call logs and save counts
    // do not leak into the next row. login_items is kept as it is.
    TearDown();
    app.reset();
    platform = std::make_shared<shell::testing::TestPlatform>();
    store = std::make_shared<MemoryKeyValueStore>();
    // Built through make_hot_keys, so the new double is wired to the same press handler.
    hot_keys = make_hot_keys();
  }

  // The double calls on_global_shortcut on each press or release. That way press() in a test goes
  // through the app's real handler.
  std::shared_ptr<TestGlobalShortcuts> make_hot_keys() { return std::make_shared<TestGlobalShortcuts>(quorvel::on_global_shortcut); }

  // An accelerator the double cannot parse fails the test but still returns an empty HotKey. The
  // case carries on instead of stopping on an empty optional.
  shell::HotKey key(std::string_view accelerator) {
    auto parsed = hot_keys->parse(accelerator);
    EXPECT_TRUE(parsed) << accelerator;
    return parsed.value_or(shell::HotKey{});
  }

  // This is a copy taken under the bindings lock. It does not follow later changes, so cases call
  // bindings() again after each set_shortcut.
  quorvel::ShortcutBindings bindings() { return *app->state<quorvel::ShortcutState>().bindings.lock(); }

  // A failed preferences call records a failure and returns default Preferences, so the field
  // checks that follow still run.
  quorvel::Preferences preferences() {
    auto reply = quorvel::preferences(*app);
    EXPECT_TRUE(reply);
    return reply.value_or(quorvel::Preferences{});
  }

  // This is the same store start() seeded. Its sets, saves, saved, values and fail_save fields
  // record or steer what the shortcut code writes.
  std::shared_ptr<MemoryKeyValueStore::MemoryStore> file() { return store->store("preferences.json"); }

  // Emitted events are queued and reach the window only when the platform runs, so the queue is
  // drained first. The name is matched with its quotes, so "panel-shown" is not counted inside a
  // longer name. Counts add up over the whole case.
  std::size_t events(const std::string& name) {
    platform->run_until_idle();
    const auto& scripts = platform->test_window("panel")->scripts;
    return std::count_if(scripts.begin(), scripts.end(),
                         [&](const std::string& s) { return s.find('"' + name + '"') != std::string::npos; });
  }
  // This counts one event per press of the toggle key.
  std::size_t toggle_timer_events() { return events("toggle-timer"); }
  // The open key's toggles, as the panel's own events tell them.
  std::size_t panel_toggles() { return events("panel-shown") + events("panel-hidden"); }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<TestLoginItems> login_items = std::make_shared<TestLoginItems>();
  std::shared_ptr<TestGlobalShortcuts> hot_keys = make_hot_keys();
  std::optional<shell::App> app;
};

}  // namespace

// An empty store yields both defaults with no conflicts. Launch-at-login comes from the login
// items double. The store is opened twice during start-up, the first time with a 100 ms auto-save
// delay. Applying defaults writes nothing, so sets stays 0.
TEST_F(Shortcuts, FreshInstallTakesBothDefaults) {
  login_items->enabled = true;
  start();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
  EXPECT_TRUE(reply.launch_at_login);
  EXPECT_TRUE(reply.conflicts.empty());
  EXPECT_TRUE(hot_keys->registered(key("Control+Alt+K")));
  EXPECT_TRUE(hot_keys->registered(key("Control+Alt+S")));
  // Only the delay of the first open is checked.
  ASSERT_EQ(store->opened_with.size(), 2u);
  EXPECT_EQ(store->opened_with[0].auto_save_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(file()->sets, 0);
}

// A missing entry means the default, but any stored value that is not a JSON string turns that key
// off. For example, toggleShortcut = 5 gives open Control+Alt+K and no toggle. A string the
// facility cannot parse is also off, not a conflict.
TEST_F(Shortcuts, StoredValuesOtherThanTextTurnTheKeyOff) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::optional<std::string> open, toggle;
  };
  const Case cases[] = {
      {{{"openShortcut", "null"}}, std::nullopt, "Control+Alt+S"},
      {{{"toggleShortcut", "5"}}, "Control+Alt+K", std::nullopt},
      {{{"toggleShortcut", "true"}}, "Control+Alt+K", std::nullopt},
      {{{"toggleShortcut", R"({"key":"K"})"}}, "Control+Alt+K", std::nullopt},
      {{{"openShortcut", R"("Control+Shift+J")"}, {"toggleShortcut", R"("Alt+F5")"}}, "Control+Shift+J", "Alt+F5"},
      // A text the facility cannot parse: off, and no conflict either.
      {{{"openShortcut", R"("Control+Alt+Escape")"}}, std::nullopt, "Control+Alt+S"},
  };
  // The trace shows only the first stored entry, which is enough to tell the rows apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.begin()->first + " = " + c.stored.begin()->second);
    reset();
    start(c.stored);
    quorvel::Preferences reply = preferences();
    EXPECT_EQ(reply.open_shortcut, c.open);
    EXPECT_EQ(reply.toggle_shortcut, c.toggle);
    EXPECT_TRUE(reply.conflicts.empty());
  }
}

// A store that cannot be opened does not stop start-up. Both keys fall back to their defaults.
TEST_F(Shortcuts, AStoreThatCannotBeOpenedMeansTheDefaults) {
  store->fail_open = "the folder is gone";
  start();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
}

// The stored toggle keys equal the default open keys. The open key registers first, so the
// toggle's registration is refused. The toggle binding still keeps its accelerator, and it is
// listed as a conflict.
TEST_F(Shortcuts, KeysRefusedAtStartUpStayBoundAsConflicts) {
  start({{"toggleShortcut", R"("Control+Alt+K")"}});
  // Both kinds on the same keys: the second registration is refused.
  quorvel::ShortcutBindings state = bindings();
  ASSERT_TRUE(state.open && state.toggle);
  EXPECT_EQ(state.toggle->accelerator, "Control+Alt+K");
  EXPECT_EQ(state.conflicts, std::vector<ShortcutKind>{ShortcutKind::toggle});

  // The open binding is looked at first.
  hot_keys->press(key("Control+Alt+K"));
  // The shared keys go to the open kind: one panel toggle and no timer event.
  EXPECT_EQ(panel_toggles(), 1u);
  EXPECT_EQ(toggle_timer_events(), 0u);
}

// A failed login-items query reads as launch-at-login off. Refused keys are still reported as the
// chosen accelerators, with open listed before toggle.
TEST_F(Shortcuts, BothKeysRefusedAreListedOpenFirst) {
  login_items->fail_query = "no session bus";
  hot_keys->refuse = {"Control+Alt+K", "Control+Alt+S"};
  start();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.conflicts, (std::vector<ShortcutKind>{ShortcutKind::open, ShortcutKind::toggle}));
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
  EXPECT_FALSE(reply.launch_at_login);
}

// Releases do nothing. A key that is registered for neither kind (J) also does nothing on a press.
TEST_F(Shortcuts, OnlyPressesAct) {
  start();
  hot_keys->release(key("Control+Alt+K"));
  hot_keys->release(key("Control+Alt+S"));
  EXPECT_EQ(panel_toggles(), 0u);
  EXPECT_EQ(toggle_timer_events(), 0u);

  // One press of the open key shows the hidden panel, which is one panel event.
  hot_keys->press(key("Control+Alt+K"));
  EXPECT_EQ(panel_toggles(), 1u);
  hot_keys->press(key("Control+Alt+S"));
  EXPECT_EQ(toggle_timer_events(), 1u);
  EXPECT_EQ(panel_toggles(), 1u);

  hot_keys->press(key("Control+Alt+J"));
  EXPECT_EQ(panel_toggles(), 1u);
  EXPECT_EQ(toggle_timer_events(), 1u);
}

// Each rejected request returns its message before the facility is touched or the file is written,
// so the call log stays empty and sets stays 0. The refusal of J set here is never reached by
// these rows.
TEST_F(Shortcuts, SetShortcutMessagesComeInTheirOrderAndChangeNothing) {
  start();
  hot_keys->calls.clear();
  hot_keys->refuse = {"Control+Alt+J"};
  struct Case {
    ShortcutKind kind;
    std::string accelerator;
    const char* message;
  };
  const Case cases[] = {
      {ShortcutKind::open, "Control+Alt+Escape", kUnusable},
      {ShortcutKind::open, "Control++", kUnusable},
      {ShortcutKind::toggle, "Control+Alt+K", kOtherUses},
      {ShortcutKind::open, "Control+Alt+S", kOtherUses},
  };
  for (const Case& c : cases) {
    // For example, asking to set toggle to Control+Alt+K collides with the open default and gets
    // the other-uses message.
    auto outcome = quorvel::set_shortcut(*app, c.kind, c.accelerator);
    ASSERT_FALSE(outcome) << c.accelerator;
    EXPECT_EQ(outcome.error(), c.message);
  }
  EXPECT_TRUE(hot_keys->calls.empty());
  EXPECT_EQ(file()->sets, 0);
  EXPECT_EQ(preferences().open_shortcut, "Control+Alt+K");
  EXPECT_EQ(preferences().toggle_shortcut, "Control+Alt+S");
}

// The toggle was refused and holds no registration, but its accelerator still counts as taken. So
// even asking open for the keys it already has, Control+Alt+K, is rejected, whereas the same
// request in the next-but-one cases re-registers.
TEST_F(Shortcuts, TheOtherKindsKeysCountEvenWhenRefused) {
  start({{"toggleShortcut", R"("Control+Alt+K")"}});
  ASSERT_EQ(bindings().conflicts, std::vector<ShortcutKind>{ShortcutKind::toggle});
  auto outcome = quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+K");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kOtherUses);
}

// Replacing a key unregisters the old one first, tries the new one, and on refusal registers the
// old keys again. The open binding stays on K, the toggle conflict stays, and nothing is saved.
TEST_F(Shortcuts, ARefusedRegistrationPutsTheOldKeyBack) {
  start({{"toggleShortcut", R"("Control+Alt+K")"}});
  hot_keys->refuse = {"Control+Alt+J"};
  hot_keys->calls.clear();
  auto outcome = quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+J");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kTaken);
  std::string old_id = std::to_string(key("Control+Alt+K").id);
  std::string new_id = std::to_string(key("Control+Alt+J").id);
  // The log is in call order, named by each HotKey's id.
  EXPECT_EQ(hot_keys->calls, (std::vector<std::string>{"unregister " + old_id, "register " + new_id, "register " + old_id}));
  EXPECT_TRUE(hot_keys->registered(key("Control+Alt+K")));
  quorvel::ShortcutBindings state = bindings();
  EXPECT_EQ(state.open->accelerator, "Control+Alt+K");
  EXPECT_EQ(state.conflicts, std::vector<ShortcutKind>{ShortcutKind::toggle});
  EXPECT_EQ(file()->sets, 0);
}

// Moving the refused toggle to free keys registers them and clears its conflict. Open keeps K,
// because the refused toggle never held it. The saved value is JSON text, quotes included, and is
// written once.
TEST_F(Shortcuts, SettingANewKeyRebindsClearsTheConflictAndSaves) {
  start({{"toggleShortcut", R"("Control+Alt+K")"}});
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, "Control+Shift+Space"));
  quorvel::ShortcutBindings state = bindings();
  EXPECT_EQ(state.toggle->accelerator, "Control+Shift+Space");
  EXPECT_TRUE(state.conflicts.empty());
  EXPECT_TRUE(hot_keys->registered(key("Control+Shift+Space")));
  // The open key, which shared the old keys, still works.
  EXPECT_TRUE(hot_keys->registered(key("Control+Alt+K")));
  EXPECT_EQ(file()->saved.at("toggleShortcut"), R"("Control+Shift+Space")");
  EXPECT_EQ(file()->saves, 1);

  hot_keys->press(key("Control+Shift+Space"));
  EXPECT_EQ(toggle_timer_events(), 1u);
}

// A kind's own keys are not treated as taken by itself. They are unregistered and registered again
// under the same id, and the value is saved.
TEST_F(Shortcuts, SettingAKindToItsOwnKeysRegistersThemAgain) {
  start();
  hot_keys->calls.clear();
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+K"));
  std::string id = std::to_string(key("Control+Alt+K").id);
  EXPECT_EQ(hot_keys->calls, (std::vector<std::string>{"unregister " + id, "register " + id}));
  EXPECT_EQ(file()->saved.at("openShortcut"), R"("Control+Alt+K")");
}

// Turning off saves the JSON text null and drops the conflict. Because the refused toggle never
// held K, unbinding it leaves open's registration alone.
TEST_F(Shortcuts, TurningOffWritesNullAndTurningOffAgainTouchesNoKey) {
  start({{"toggleShortcut", R"("Control+Alt+K")"}});
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, std::nullopt));
  EXPECT_FALSE(bindings().toggle);
  EXPECT_TRUE(bindings().conflicts.empty());
  EXPECT_EQ(file()->saved.at("toggleShortcut"), "null");

  // The refused toggle binding never held the keys: the open key keeps them.
  EXPECT_TRUE(hot_keys->registered(key("Control+Alt+K")));

  hot_keys->calls.clear();
  // Turning off a key that is already off calls the facility zero times, yet still saves, so saves
  // becomes 2.
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, std::nullopt));
  EXPECT_TRUE(hot_keys->calls.empty());
  EXPECT_EQ(file()->saves, 2);
  EXPECT_FALSE(preferences().toggle_shortcut);

  // Turning open off unregisters K, so a press afterwards reaches neither kind.
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::open, std::nullopt));
  EXPECT_FALSE(hot_keys->registered(key("Control+Alt+K")));
  hot_keys->press(key("Control+Alt+K"));
  EXPECT_EQ(panel_toggles(), 0u);
}

// After each failed save or failed store open, the bindings, registrations, stored values and live
// key behaviour all stay as they were before the call, in all four rows.
TEST_F(Shortcuts, AFailedSaveChangesNothingLive) {
  struct Case {
    const char* name;
    ShortcutKind kind;
    std::optional<std::string> accelerator;
    bool fail_open;
  };
  const Case cases[] = {
      {"a new key, the file not written", ShortcutKind::open, "Control+Alt+J", false},
      {"a new key, the store not opened", ShortcutKind::open, "Control+Alt+J", true},
      {"turning off, the file not written", ShortcutKind::toggle, std::nullopt, false},
      {"the same keys again, the file not written", ShortcutKind::open, "Control+Alt+K", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start({{"openShortcut", R"("Control+Alt+K")"}});
    // This copy uses the same map type as values, including std::less<>, so the two can be
    // compared with ==. It checks that nothing unsaved is left in the store.
    const std::map<std::string, std::string, std::less<>> before = file()->values;
    if (c.fail_open)
      store->fail_open = "the folder is gone";
    else
      file()->fail_save = "Cannot write preferences.json: No space left on device";

    auto outcome = quorvel::set_shortcut(*app, c.kind, c.accelerator);
    ASSERT_FALSE(outcome);
    // The store's error text comes back to the caller unchanged.
    EXPECT_EQ(outcome.error(), c.fail_open ? "the folder is gone" : "Cannot write preferences.json: No space left on device");

    quorvel::ShortcutBindings state = bindings();
    EXPECT_EQ(state.open->accelerator, "Control+Alt+K");
    EXPECT_EQ(state.toggle->accelerator, "Control+Alt+S");
    EXPECT_TRUE(state.conflicts.empty());
    EXPECT_TRUE(hot_keys->registered(key("Control+Alt+K")));
    EXPECT_TRUE(hot_keys->registered(key("Control+Alt+S")));
    EXPECT_FALSE(hot_keys->registered(key("Control+Alt+J")));
    EXPECT_EQ(file()->values, before) << "the store holds nothing unsaved";
    EXPECT_EQ(file()->saves, 0);

    // Presses check the live handler, not just the registrations: J does nothing, K toggles the
    // panel and S emits one timer event.
    hot_keys->press(key("Control+Alt+J"));
    EXPECT_EQ(panel_toggles(), 0u);
    hot_keys->press(key("Control+Alt+K"));
    EXPECT_EQ(panel_toggles(), 1u);
    hot_keys->press(key("Control+Alt+S"));
    EXPECT_EQ(toggle_timer_events(), 1u);
  }
}

// Someone took the old keys while the change was being made: the kind's keys no longer work, and
// `preferences` says so.
TEST_F(Shortcuts, OldKeysThatCannotBeHadAgainAreAConflict) {
  // The save fails and the old K is refused when it is registered again. Open is then left without
  // working keys: its binding still names K and preferences lists it as a conflict. J is undone as
  // well.
  start();
  file()->fail_save = "No space left on device";
  hot_keys->refuse = {"Control+Alt+K"};
  ASSERT_FALSE(quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+J"));
  EXPECT_EQ(bindings().open->accelerator, "Control+Alt+K");
  EXPECT_EQ(preferences().conflicts, std::vector<ShortcutKind>{ShortcutKind::open});
  EXPECT_FALSE(hot_keys->registered(key("Control+Alt+J")));

  // A later change that is saved clears it.
  file()->fail_save.reset();
  // This save succeeds and J registers, which clears the conflict even though K is still refused.
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+J"));
  EXPECT_TRUE(preferences().conflicts.empty());
  EXPECT_EQ(file()->saved.at("openShortcut"), R"("Control+Alt+J")");
}

// Each registration is named by kind, with a fixed id and description. Rebinding the toggle keeps
// its id as toggle.
TEST_F(Shortcuts, HotKeysAreNamedForTheDesktop) {
  start();
  EXPECT_EQ(hot_keys->name_of(key("Control+Alt+K"))->id, "open");
  EXPECT_EQ(hot_keys->name_of(key("Control+Alt+K"))->description, "Open Quorvel");
  EXPECT_EQ(hot_keys->name_of(key("Control+Alt+S"))->id, "toggle");
  EXPECT_EQ(hot_keys->name_of(key("Control+Alt+S"))->description, "Start or stop the timer");
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, "Control+Alt+J"));
  EXPECT_EQ(hot_keys->name_of(key("Control+Alt+J"))->id, "toggle");
}

// A desktop that binds the keys for the app: `preferences` reports the keys that really fire,
// while the file keeps the ones the user chose. A kind it bound no key for is not a clash.
TEST_F(Shortcuts, PreferencesReportWhatTheDesktopBound) {
  // These map each requested accelerator to what the desktop bound. A text means those keys fire
  // instead. nullopt means nothing was bound, which is reported as unbound with the requested keys
  // shown, not as a clash.
  hot_keys->desktop_binds = {{"Control+Alt+K", {"Shift+Command+K"}}, {"Control+Alt+S", {std::nullopt}}};
  start();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Shift+Command+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S") << "no key fires: the asked ones are shown";
  EXPECT_TRUE(reply.conflicts.empty());
  EXPECT_EQ(reply.unbound, std::vector<ShortcutKind>{ShortcutKind::toggle});
  EXPECT_FALSE(reply.shortcuts_unavailable);
  // Keys another client took meanwhile (an X11 grab lost at a keyboard change) are a clash.
  hot_keys->desktop_binds["Control+Alt+K"] = {std::nullopt, true};
  reply = preferences();
  EXPECT_EQ(reply.conflicts, std::vector<ShortcutKind>{ShortcutKind::open});
  EXPECT_EQ(reply.unbound, std::vector<ShortcutKind>{ShortcutKind::toggle});
  hot_keys->desktop_binds.erase("Control+Alt+K");

  // This is set before the change, so the desktop binds J exactly as asked. The toggle then shows
  // no conflict and is not unbound.
  hot_keys->desktop_binds["Control+Alt+J"] = {"Control+Alt+J"};
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, "Control+Alt+J"));
  reply = preferences();
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+J");
  EXPECT_TRUE(reply.conflicts.empty());
  EXPECT_TRUE(reply.unbound.empty());
  EXPECT_EQ(file()->saved.at("toggleShortcut"), R"("Control+Alt+J")");
}

// A desktop that binds the keys for the app gets the whole set once per change: at start-up
// and after each `set_shortcut`, whichever way it went, never per kind.
TEST_F(Shortcuts, EachChangeIsHandedOverOnce) {
  // Start-up hands over once, and each set_shortcut hands over once. That holds even for the
  // failed request, whose J the open kind already holds, and it brings the count to 3. Reading
  // preferences hands over nothing.
  start();
  EXPECT_EQ(hot_keys->commits, 1);
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+J"));
  EXPECT_EQ(hot_keys->commits, 2);
  EXPECT_FALSE(quorvel::set_shortcut(*app, ShortcutKind::toggle, "Control+Alt+J"));
  EXPECT_EQ(hot_keys->commits, 3);
  (void)preferences();
  EXPECT_EQ(hot_keys->commits, 3);
}

// With no hot keys in the session, the defaults are still reported, but both kinds count as
// conflicts and the unavailable message is set. A new key is refused with that same message and
// nothing is saved. Turning a key off still succeeds and saves null.
TEST_F(Shortcuts, ASessionWithoutHotKeysSaysSo) {
  hot_keys->unavailable = true;
  start();
  quorvel::Preferences reply = preferences();
  EXPECT_EQ(reply.open_shortcut, "Control+Alt+K");
  EXPECT_EQ(reply.toggle_shortcut, "Control+Alt+S");
  EXPECT_EQ(reply.conflicts, (std::vector<ShortcutKind>{ShortcutKind::open, ShortcutKind::toggle}));
  EXPECT_EQ(reply.shortcuts_unavailable, kUnavailable);

  auto outcome = quorvel::set_shortcut(*app, ShortcutKind::open, "Control+Alt+J");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kUnavailable);
  EXPECT_EQ(bindings().open->accelerator, "Control+Alt+K");
  EXPECT_EQ(file()->sets, 0);
  // Turning a key off needs no key.
  ASSERT_TRUE(quorvel::set_shortcut(*app, ShortcutKind::toggle, std::nullopt));
  EXPECT_EQ(file()->saved.at("toggleShortcut"), "null");
}
