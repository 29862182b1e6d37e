// The status item: its labels, menu, clock title and handlers, on the in-memory backend.

#include <gtest/gtest.h>

#include "shell/objc/appkit.h"
#include "shell/objc/runtime.h"
#include "src/tray/timer_poll.h"
#include "tests/support/tray_app.h"

namespace {

using namespace std::chrono_literals;
using quorvel::ActiveTimer;
using quorvel::NextReport;
using quorvel::TimerState;
using quorvel::UpdateCheck;
using shell::MenuItem;
using shell::TrayIconEvent;

// ---- Labels ------------------------------------------------------------------------------------

TEST(ShortenLabel, CountsCharactersNotBytes) {
  // 36 characters is the longest label kept whole.
  const std::string a36(36, 'a');
  struct Case {
    std::string text;
    std::string shortened;
  };
  // Worked: 37 letters become 35 plus an ellipsis, 36 characters again. The last case is 34 x's
  // and three four-byte characters, 37 in all, cut to 34 x's, one emoji and the ellipsis, never
  // splitting a UTF-8 sequence.
  const Case cases[] = {
      {"", ""},
      {a36, a36},
      {a36 + "b", std::string(35, 'a') + "\u2026"},
      // 36 two-byte letters stay whole; one more cuts after the 35th letter, not inside one.
      {[] { std::string s; for (int i = 0; i < 36; ++i) s += "\u00E9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 36; ++i) s += "\u00E9"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 37; ++i) s += "\u00E9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 35; ++i) s += "\u00E9"; return s + "\u2026"; }()},
      {std::string(34, 'x') + "\U0001F600\U0001F680\U0001F3C1", std::string(34, 'x') + "\U0001F600\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel::shorten_label(c.text), c.shortened) << c.text;
}

TEST(ToggleLabel, NamesTheRunningEntryOrTheOneToContinue) {
  // The start time plays no part in the label.
  const ActiveTimer running{"Write the report", shell::Instant(1000h)};
  struct Case {
    std::optional<ActiveTimer> running;
    std::optional<NextReport> next;
    std::string label;
  };
  // A running entry wins over the one to continue. Continue quotes the title with curly quotes and
  // adds a middle dot and the project whenever one is present, even empty. Title and project are
  // shortened separately: 40 t's and 37 p's each become 35 plus an ellipsis.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Start a timer"},
      {std::nullopt, NextReport{"Design review", std::nullopt}, "Continue \u201CDesign review\u201D"},
      {std::nullopt, NextReport{"Design review", "Apollo"}, "Continue \u201CDesign review\u201D \u00B7 Apollo"},
      {std::nullopt, NextReport{"Design review", ""}, "Continue \u201CDesign review\u201D \u00B7 "},
      {running, std::nullopt, "Stop \u201CWrite the report\u201D"},
      {running, NextReport{"Design review", "Apollo"}, "Stop \u201CWrite the report\u201D"},
      {std::nullopt, NextReport{std::string(40, 't'), std::string(37, 'p')},
       "Continue \u201C" + std::string(35, 't') + "\u2026\u201D \u00B7 " + std::string(35, 'p') + "\u2026"},
  };
  // TimerState is built with the running entry first, then the one to continue.
  for (const auto& c : cases) EXPECT_EQ(quorvel::toggle_label(TimerState{c.running, c.next}), c.label);
}

// ---- The menu ----------------------------------------------------------------------------------

class TrayMenu : public quorvel::testing::TrayApp {
 protected:
  // A failed build fails the test and yields an empty menu, on which the later at() calls fail
  // too.
  shell::Menu built() {
    auto menu = quorvel::build_tray_menu(*app);
    EXPECT_TRUE(menu);
    return menu.value_or(shell::Menu{});
  }
  // Writes the last update check under its lock, so the next build reads it.
  void store_update(std::optional<UpdateCheck> check) {
    *app->state<quorvel::UpdateState>().last_check.lock() = std::move(check);
  }
};

TEST_F(TrayMenu, TenRowsInOrderWhenSignedIn) {
  start("tok");
  // The indexes the other tests use come from this order: toggle 0, launch-at-login 3, the
  // disabled version row with an empty id 5, update 6, sign-out 7, quit 9. Only quit has an
  // accelerator.
  shell::Menu expected{{
      MenuItem::item("toggle", "Start a timer"),
      MenuItem::separator(),
      MenuItem::item("open", "Open Quorvel"),
      MenuItem::check_item("launch-at-login", "Launch at login", true, false),
      MenuItem::separator(),
      MenuItem::item("", "Quorvel 1.0.0", false),
      MenuItem::item("update", "Check for updates"),
      MenuItem::item("sign-out", "Sign out", true),
      MenuItem::separator(),
      MenuItem::item("quit", "Quit Quorvel", true, "CmdOrCtrl+Q"),
  }};
  EXPECT_EQ(built(), expected);
  // start created the item, and the item holds the same menu this builds.
  EXPECT_EQ(tray()->menu(), expected) << "the item is created with the same menu";
}

TEST_F(TrayMenu, SignedOutOffersSignInAndNoSignOut) {
  start(std::nullopt);
  // A timer runs even while signed out, yet sign-in still takes the first row.
  set_timer(TimerState{ActiveTimer{"Running", now()}, std::nullopt});
  shell::Menu menu = built();
  EXPECT_EQ(menu.items.at(0).id, "sign-in");
  EXPECT_EQ(menu.items.at(0).text, "Sign in to Quorvel\u2026");
  EXPECT_TRUE(menu.items.at(0).enabled);
  // Sign-out keeps its place, disabled, so the rows after it do not shift.
  EXPECT_EQ(menu.items.at(7).id, "sign-out");
  EXPECT_FALSE(menu.items.at(7).enabled);
  // Every row but quit has an empty accelerator.
  for (const auto& item : menu.items) {
    if (item.id != "quit") { EXPECT_EQ(item.accelerator, "") << item.id; }
  }
}

TEST_F(TrayMenu, UpdateRowFollowsTheLastCheck) {
  start();
  struct Case {
    std::optional<UpdateCheck> check;
    std::string text;
  };
  // No check yet and an up-to-date result both read "Check for updates"; a ready update names its
  // version; a failure's own message is not shown.
  const Case cases[] = {
      {std::nullopt, "Check for updates"},
      {UpdateCheck::current(), "Check for updates"},
      {UpdateCheck::ready("1.2.0"), "Restart to update to Quorvel 1.2.0"},
      {UpdateCheck::failed("the archive's signature does not verify"), "The update failed: try again"},
  };
  for (const auto& c : cases) {
    store_update(c.check);
    shell::Menu menu = built();
    EXPECT_EQ(menu.items.at(6).id, "update");
    EXPECT_EQ(menu.items.at(6).text, c.text);
    // The update row is enabled in every state.
    EXPECT_TRUE(menu.items.at(6).enabled);
  }
}

TEST_F(TrayMenu, CheckMarkShowsTheLoginItemAndAFailureAsOff) {
  start();
  login_items->enabled = true;
  EXPECT_TRUE(built().items.at(3).checked);
  // A failed query reads as unchecked instead of failing the build.
  login_items->fail_query = "launchctl is not answering";
  EXPECT_FALSE(built().items.at(3).checked);
}

TEST_F(TrayMenu, RefreshSetsAWholeNewMenu) {
  start();
  std::size_t sets = tray()->menu_sets();
  set_timer(TimerState{std::nullopt, NextReport{"Design review", "Apollo"}});
  // A refresh sets one whole new menu built from the current timer state.
  quorvel::refresh_tray_menu(*app);
  EXPECT_EQ(tray()->menu_sets(), sets + 1);
  EXPECT_EQ(first_row(), "Continue \u201CDesign review\u201D \u00B7 Apollo");
}

// ---- The clock ---------------------------------------------------------------------------------

class TrayClock : public quorvel::testing::TrayApp {
 protected:
  // Pumping until idle lets the clock's first pass set the title before the test continues.
  void run_clock() {
    app->runtime().spawn(quorvel::tray_clock_task(*app));
    platform->run_until_idle();
  }
  // The start is placed relative to the manual clock; a negative elapsed time puts it in the
  // future.
  void running_for(shell::Duration elapsed) { set_timer(TimerState{ActiveTimer{"Focus", now() - elapsed}, std::nullopt}); }
};

TEST_F(TrayClock, ShowsHoursMinutesAndSeconds) {
  start();
  struct Case {
    shell::Duration elapsed;
    const char* title;
  };
  // A future start shows 0:00:00, 59 min 59.999 s is truncated to 0:59:59, and hours grow past two
  // digits, as 100:00:00 shows.
  const Case cases[] = {
      {5s, "0:00:05"}, {3725s, "1:02:05"}, {360000s, "100:00:00"}, {-10s, "0:00:00"}, {59min + 59s + 999ms, "0:59:59"},
  };
  run_clock();
  for (const auto& c : cases) {
    // The clock reads the state at its next pass, one second from now.
    running_for(c.elapsed - 1s);
    platform->advance(1s);
    EXPECT_EQ(tray()->title(), c.title) << c.title;
  }
}

TEST_F(TrayClock, TicksOncePerSecondAndSetsOnlyChanges) {
  start();
  running_for(-2s);  // a start in the future shows 0:00:00 until it is reached
  run_clock();
  // Worked: the start is 2 s ahead. The first pass shows 0:00:00; ticks at 1 s and 2 s still read
  // zero and set nothing; ticks at 3, 4 and 5 s read 1, 2 and 3 seconds.
  for (int i = 0; i < 5; ++i) platform->advance(1s);
  std::vector<std::optional<std::string>> expected{"0:00:00", "0:00:01", "0:00:02", "0:00:03"};
  EXPECT_EQ(tray()->title_history(), expected);
}

TEST_F(TrayClock, TitleGoesAwayWhenTheTimerStops) {
  start();
  running_for(5s);
  run_clock();
  EXPECT_EQ(tray()->title(), "0:00:05");
  {
    auto timer = state().timer.lock();
    // Stops the running entry without touching the one to continue.
    quorvel::set_running_timer(*timer, std::nullopt, now());
  }
  platform->advance(1s);
  EXPECT_EQ(tray()->title(), std::nullopt);
  // Two sets, the first title and its removal; later ticks with nothing running set nothing.
  EXPECT_EQ(tray()->title_history().size(), 2u);
  platform->advance(3s);
  EXPECT_EQ(tray()->title_history().size(), 2u);
}

TEST_F(TrayClock, NoTimerNoTitle) {
  start();
  run_clock();
  for (int i = 0; i < 3; ++i) platform->advance(1s);
  EXPECT_TRUE(tray()->title_history().empty());
  // The item is created with no title, and the clock never sets one.
  EXPECT_EQ(tray()->config().title, std::nullopt);
  EXPECT_TRUE(tray()->tooltip_history().empty()) << "the item was made with the tooltip it keeps";
  // The resting tooltip: the app's name and an empty entry line.
  EXPECT_EQ(tray()->tooltip(), (shell::TrayTooltip{"Quorvel", ""}));
}

// Hosts without the label extension show only the icon and the tooltip.
TEST_F(TrayClock, TheTooltipShowsTheRunningTimeAndTheEntryAndOnlyChangesAreSet) {
  using shell::TrayTooltip;
  start();
  running_for(5s);
  run_clock();
  // The tooltip pairs the running time with the entry's title.
  EXPECT_EQ(tray()->tooltip(), (TrayTooltip{"0:00:05", "Focus"}));
  platform->advance(1s);
  EXPECT_EQ(tray()->tooltip(), (TrayTooltip{"0:00:06", "Focus"}));

  // Renamed to a title longer than the menu shows: the tooltip names it as the Stop row does.
  std::string long_title = "Quarterly planning with the design team";
  {
    auto timer = state().timer.lock();
    // Reports 6 s at the current now, so the start stays where it was and the next tick shows
    // 0:00:07.
    quorvel::set_running_timer(*timer, quorvel::RunningReport{long_title, 6}, now());
  }
  platform->advance(1s);
  // Shortened as the label is: "Quarterly planning with the design " is exactly 35 characters,
  // then the ellipsis.
  EXPECT_EQ(tray()->tooltip(), (TrayTooltip{"0:00:07", "Quarterly planning with the design \u2026"}));
  EXPECT_EQ(quorvel::toggle_label(*state().timer.lock()), "Stop \u201CQuarterly planning with the design \u2026\u201D");

  {
    auto timer = state().timer.lock();
    quorvel::set_running_timer(*timer, std::nullopt, now());
  }
  platform->advance(1s);
  // With nothing running the tooltip returns to its resting pair.
  EXPECT_EQ(tray()->tooltip(), (TrayTooltip{"Quorvel", ""}));
  auto sets = tray()->tooltip_history().size();
  // Four sets: 0:00:05, 0:00:06, the renamed 0:00:07 and the resting pair; the tooltip the item
  // was created with is not counted.
  EXPECT_EQ(sets, 4u);
  for (int i = 0; i < 3; ++i) platform->advance(1s);
  EXPECT_EQ(tray()->tooltip_history().size(), sets) << "nothing changed, nothing is set";
}

// ---- Handlers ----------------------------------------------------------------------------------

class TrayHandlers : public quorvel::testing::TrayApp {
 protected:
  // Handlers may finish asynchronously, so the platform is pumped until idle after each choice.
  void choose(const std::string& id) {
    tray()->choose(*app, id);
    platform->run_until_idle();
  }
};

TEST_F(TrayHandlers, OpenQuitAndTheEventsForThePage) {
  start();
  choose("open");
  // Opens the server's base URL with /app appended.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{server.base_url() + "/app"});
  opener->fail_with = "no browser";
  choose("open");  // the failure is dropped

  // Toggle and sign-out act only through events sent to the page, which start registered as
  // listeners.
  choose("toggle");
  EXPECT_EQ(events("toggle-timer"), 1u);
  choose("sign-out");
  EXPECT_EQ(events("sign-out"), 1u);
  // Neither event sets an exit code.
  EXPECT_FALSE(platform->exit_code);

  choose("quit");
  // Quit exits the app with code 0.
  EXPECT_EQ(platform->exit_code, 0);
}

TEST_F(TrayHandlers, SignInShowsThePanel) {
  start(std::nullopt);
  ASSERT_FALSE(panel_visible());
  // Sign-in shows the panel, and the page hears panel-shown once.
  choose("sign-in");
  EXPECT_TRUE(panel_visible());
  EXPECT_EQ(events("panel-shown"), 1u);
}

TEST_F(TrayHandlers, UpdateRestartsIntoAReadyUpdateElseChecksAgain) {
  start();
  *app->state<quorvel::UpdateState>().last_check.lock() = UpdateCheck::failed("offline");
  // The feed offers no update, so the check finds nothing.
  feed->offer(std::nullopt);
  std::size_t sets = tray()->menu_sets();
  choose("update");
  // The check runs asynchronously; its end shows as the next menu set.
  ASSERT_TRUE(platform->run_until([&] { return tray()->menu_sets() > sets; }));
  EXPECT_EQ(feed->checks(), 1);
  // Finding nothing replaces the failure text with "Check for updates".
  EXPECT_EQ(row("update")->text, "Check for updates");
  EXPECT_FALSE(platform->restarted);

  *app->state<quorvel::UpdateState>().last_check.lock() = UpdateCheck::ready("1.2.0");
  // With an update ready the handler restarts straight away; the test platform raises
  // RestartRequested out of choose.
  EXPECT_THROW(tray()->choose(*app, "update"), shell::testing::RestartRequested);
  EXPECT_TRUE(platform->restarted);
  // A ready update is not checked again.
  EXPECT_EQ(feed->checks(), 1);
}

TEST_F(TrayHandlers, LaunchAtLoginFlipsWhatTheManagerSaysAndRebuilds) {
  start();
  struct Case {
    bool enabled;
    std::optional<std::string> fail_query;
    std::string call;
    bool checked_after;
  };
  // The handler flips what the manager reports: off enables, on disables. A failed query reads as
  // off, so it enables; queried again it still fails, so the mark stays off.
  const Case cases[] = {
      {false, std::nullopt, "enable", true},
      {true, std::nullopt, "disable", false},
      {true, "the manager failed", "enable", false},  // asked again afterwards, it fails again
  };
  for (const auto& c : cases) {
    login_items->enabled = c.enabled;
    login_items->fail_query = c.fail_query;
    login_items->calls.clear();
    std::size_t sets = tray()->menu_sets();
    choose("launch-at-login");
    EXPECT_NE(std::find(login_items->calls.begin(), login_items->calls.end(), c.call), login_items->calls.end())
        << c.call;
    // Each choice rebuilds the menu once.
    EXPECT_EQ(tray()->menu_sets(), sets + 1);
    EXPECT_EQ(row("launch-at-login")->checked, c.checked_after) << c.call;
  }
  login_items->fail_query.reset();
  // The enable call itself now fails.
  login_items->fail_enable = "refused";
  login_items->enabled = false;
  choose("launch-at-login");  // the error is dropped
  EXPECT_FALSE(row("launch-at-login")->checked);
}

TEST_F(TrayHandlers, OtherIdsDoNothing) {
  start();
  login_items->calls.clear();
  std::size_t sets = tray()->menu_sets();
  // Ids match exactly: a different case, a trailing space or an underscore does nothing, nor does
  // the version row's empty id.
  for (const char* id : {"", "version", "Toggle", "quit ", "launch_at_login"}) choose(id);
  EXPECT_EQ(tray()->menu_sets(), sets);
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(events("toggle-timer") + events("sign-out"), 0u);
  EXPECT_FALSE(platform->exit_code);
  EXPECT_TRUE(login_items->calls.empty());
}

TEST_F(TrayHandlers, OnlyTheReleaseOfTheLeftOrMiddleButtonTogglesThePanel) {
  start();
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  // Ignored: button presses, the right button, double clicks, and pointer enter, move and leave.
  const TrayIconEvent ignored[] = {
      {Kind::click, Button::left, State::down, "quorvel"},  {Kind::click, Button::right, State::up, "quorvel"},
      {Kind::click, Button::middle, State::down, "quorvel"}, {Kind::double_click, Button::left, State::up, "quorvel"},
      {Kind::enter, Button::left, State::up, "quorvel"},    {Kind::move, Button::left, State::up, "quorvel"},
      {Kind::leave, Button::left, State::up, "quorvel"},
  };
  for (const auto& event : ignored) tray()->icon_event(*app, event);
  platform->run_until_idle();
  EXPECT_FALSE(panel_visible());

  // A left-button release shows the hidden panel.
  tray()->icon_event(*app, {Kind::click, Button::left, State::up, "quorvel"});
  platform->run_until_idle();
  EXPECT_TRUE(panel_visible());
  // The middle button (a host's secondary activation) toggles as the left one does.
  platform->advance(1s);
  tray()->icon_event(*app, {Kind::click, Button::middle, State::up, "quorvel"});
  platform->run_until_idle();
  // A middle release hides it again, and the next one shows it.
  EXPECT_FALSE(panel_visible());
  platform->advance(1s);
  tray()->icon_event(*app, {Kind::click, Button::middle, State::up, "quorvel"});
  platform->run_until_idle();
  EXPECT_TRUE(panel_visible());
}

// ---- Creation and the setup steps --------------------------------------------------------------

TEST_F(TrayHandlers, TheItemAsCreated) {
  start();
  const auto& config = tray()->config();
  EXPECT_EQ(config.id, "quorvel");
  EXPECT_EQ(config.tooltip, "Quorvel");
  // A template icon of 44 by 44 pixels.
  EXPECT_TRUE(config.icon_is_template);
  EXPECT_EQ(config.icon.width, 44u);
  EXPECT_EQ(config.icon.height, 44u);
  // A left click toggles the panel instead of opening the menu.
  EXPECT_FALSE(config.menu_on_left_click);
  EXPECT_EQ(config.title, std::nullopt);
  // The item the app keeps is the same object the backend holds.
  EXPECT_EQ(quorvel::get_tray_icon(*app), std::static_pointer_cast<shell::TrayIcon>(tray()));
}

class SetupTray : public quorvel::testing::TrayApp {};

TEST_F(SetupTray, ClockEverySecondAndPollEveryMinute) {
  // Signed out and without the item, so setup_tray creates it itself.
  start(std::nullopt, false);
  ASSERT_TRUE(quorvel::setup_tray(*app));
  ASSERT_TRUE(tray());
  platform->run_until_idle();
  // Two deadlines after setup: the clock's one second ahead and the poll's 60 seconds ahead.
  EXPECT_EQ(platform->manual().deadlines(), (std::vector<shell::Instant>{now() + 1s, now() + 60s}));
}

TEST_F(SetupTray, AnItemThatCannotBeCreatedFailsTheStep) {
  start(std::nullopt, false);
  // The backend refuses to create the item.
  platform->fail_tray = "no status item host on this desktop";
  auto failed = quorvel::setup_tray(*app);
  ASSERT_FALSE(failed);
  // The step fails with the backend's own message, and neither the clock nor the poll starts.
  EXPECT_EQ(failed.error(), "no status item host on this desktop");
  EXPECT_EQ(platform->manual().sleeping(), 0u) << "no task starts";
}

// A status-bar button of a backend that has one: it reports its font and takes a new one.
struct FontRecord {
  // -1 marks a value never requested.
  double requested_size = -1;
  double requested_weight = -1;
  int fonts_set = 0;
};

// One record for the whole process, reachable from the captureless methods installed below.
FontRecord& font_record() {
  static FontRecord record;
  return record;
}

// Reuses an existing NSFont class or defines one whose instances report 13 points and whose class
// method records the size and weight asked for.
objc::Class* font_class_for_test() {
  if (objc::Class* existing = objc::get_class("NSFont")) return existing;
  objc::Class* font = objc::allocate_class_pair(objc::get_class("NSObject"), "NSFont");
  font->add_method("pointSize", [](objc::Id, objc::Sel, objc::Args) -> objc::Value { return 13.0; });
  font->metaclass()->add_method(
      "monospacedDigitSystemFontOfSize:weight:", [](objc::Id cls, objc::Sel, objc::Args args) -> objc::Value {
        font_record().requested_size = objc::arg<double>(args, 0);
        font_record().requested_weight = objc::arg<double>(args, 1);
        return objc::create_instance(static_cast<objc::Class*>(cls));
      });
  objc::register_class_pair(font);
  return font;
}

// A status-bar button class, defined once per process, whose font reports 13 points and whose
// setFont: counts the fonts it receives.
objc::Class* font_button_class() {
  if (objc::Class* existing = objc::get_class("TrayTestFontButton")) return existing;
  objc::Class* button = objc::allocate_class_pair(objc::get_class("NSStatusBarButton"), "TrayTestFontButton");
  button->add_method("font", [](objc::Id, objc::Sel, objc::Args) -> objc::Value {
    return objc::create_instance(font_class_for_test());
  });
  button->add_method("setFont:", [](objc::Id, objc::Sel, objc::Args args) -> objc::Value {
    // Only a non-null font counts as set.
    if (objc::arg<objc::Strong>(args, 0)) ++font_record().fonts_set;
    return {};
  });
  objc::register_class_pair(button);
  return button;
}

TEST_F(SetupTray, GivesTheFirstStatusBarButtonEqualWidthDigitsAtItsSize) {
  start(std::nullopt, false);
  // NSFont must exist before the button's font method creates one.
  font_class_for_test();
  // Clears values left by an earlier test in the same process.
  font_record() = {};
  objc::Strong first = objc::make_view(font_button_class());
  objc::Strong second = objc::make_view(font_button_class());
  // Both buttons go into the panel's view tree, where setup_tray finds them.
  auto& tree = platform->test_window("panel")->native();
  objc::msg(tree.content_view.get(), "addSubview:", first);
  objc::msg(tree.content_view.get(), "addSubview:", second);
  ASSERT_TRUE(quorvel::setup_tray(*app));
  // The requested size is the button's current one.
  EXPECT_EQ(font_record().requested_size, 13.0);
  EXPECT_EQ(font_record().requested_weight, 0.0);
  // The second button is never given a font.
  EXPECT_EQ(font_record().fonts_set, 1) << "only the first button found";
}

// ---- The status-bar button ---------------------------------------------------------------------

objc::Strong view_of(const char* class_name) { return objc::make_view(objc::get_class(class_name)); }

TEST(FindStatusBarButton, LooksThreeLevelsDownInOrder) {
  objc::Strong root = view_of("NSView");
  objc::Strong level1 = view_of("NSView");
  objc::Strong level2 = view_of("NSView");
  objc::Strong level3 = view_of("NSView");
  objc::Strong deep_button = view_of("NSStatusBarButton");
  // root, three plain levels, then the button: it sits at depth 4, counting root as depth 0.
  objc::msg(root.get(), "addSubview:", level1);
  objc::msg(level1.get(), "addSubview:", level2);
  objc::msg(level2.get(), "addSubview:", level3);
  objc::msg(level3.get(), "addSubview:", deep_button);
  EXPECT_EQ(quorvel::find_status_bar_button(root.get(), 0), nullptr) << "depth 4 is not searched";

  // The class is defined only once per process, since a later run of this test finds it
  // registered.
  objc::Class* subclass = objc::get_class("TrayTestStatusBarButton");
  if (!subclass) {
    subclass = objc::allocate_class_pair(objc::get_class("NSStatusBarButton"), "TrayTestStatusBarButton");
    objc::register_class_pair(subclass);
  }
  objc::Strong at_depth3 = objc::make_view(subclass);
  // Placed under level2, this subclass sits at depth 3, which the search still reaches.
  objc::msg(level2.get(), "addSubview:", at_depth3);
  EXPECT_EQ(quorvel::find_status_bar_button(root.get(), 0), at_depth3.get()) << "subclasses count";

  objc::Strong earlier = view_of("NSStatusBarButton");
  objc::Strong sibling = view_of("NSView");
  // earlier is shallower, at depth 2, but sibling comes after level1 among root's subviews, so the
  // search in subview order finds at_depth3 first.
  objc::msg(sibling.get(), "addSubview:", earlier);
  objc::msg(root.get(), "addSubview:", sibling);
  EXPECT_EQ(quorvel::find_status_bar_button(root.get(), 0), at_depth3.get()) << "the first in order wins";
  // The second argument is the depth already reached: at 3 the view itself is checked but its
  // subviews are not.
  EXPECT_EQ(quorvel::find_status_bar_button(root.get(), 3), nullptr);
  EXPECT_EQ(quorvel::find_status_bar_button(earlier.get(), 3), earlier.get());
  // A null root yields null.
  EXPECT_EQ(quorvel::find_status_bar_button(nullptr, 0), nullptr);
}

}  // namespace
