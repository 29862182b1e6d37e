/*
 * Drives the panel module end to end on the test platform: setup turns the shell's window into a
 * panel class with its own delegate, and the show, hide and toggle paths, placement under the
 * status item and the web view search are then checked against the backend's recorded calls, the
 * page's events and the platform's manual clock. The PanelTest fixture builds an app with the
 * native panel manager plugin and a single hidden "panel" window, and subscribes that window to
 * the panel events so every emission leaves a script. Tests that need the panel call ready()
 * first, and tests that go through several cases rebuild the app for each case so clock, state and
 * windows start fresh.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/event_plugin.h"
#include "shell/core/plugins.h"
#include "shell/objc/appkit.h"
#include "shell/testing/test_platform.h"
#include "src/panel/native_panel.h"
#include "src/panel/panel_classes.h"
#include "src/panel/panel_window.h"

namespace {

using namespace std::chrono_literals;
using objc::Id;
using objc::msg;
using objc::Strong;
using Calls = std::vector<std::string>;

// Declares a single hidden, unfocused, transparent, borderless, shadowless, fixed-size,
// always-on-top window labelled "panel", and grants it the event listen command so the
// subscriptions made in build are accepted. With with_window false the window is declared but not
// created.
shell::AppContext panel_context(bool with_window) {
  shell::AppContext context;
  context.package.product_name = "Quorvel";
  shell::WindowConfig panel;
  panel.label = "panel";
  panel.width = 480;
  panel.height = 320;
  panel.visible = false;
  panel.focus = false;
  panel.transparent = true;
  panel.decorations = false;
  panel.shadow = false;
  panel.resizable = false;
  panel.always_on_top = true;
  panel.create = with_window;
  context.windows.push_back(panel);
  context.permissions.grants.push_back({"plugin:event|listen", {"panel"}, {"panel"}, true, std::nullopt});
  return context;
}

// Returns the what() text of a std::exception thrown by the body, or "no error" if it returns
// normally; other throwables pass through.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override { build(true); }
  // The panel holds the app handle and the app holds the registry: let go of the panel so
  // that each test's app is freed.
  void TearDown() override { release(); }

  // Before the first build there is no manager, so there is nothing to release.
  void release() {
    if (panels) panels->remove("panel");
  }

  // Releases the previous panel before replacing the app, so the old app can be freed; a fresh
  // platform also resets the manual clock, windows and trays.
  void build(bool with_window) {
    release();
    platform = std::make_shared<shell::testing::TestPlatform>();
    panels = std::make_shared<shell::NativePanelManager>();
    shell::AppBuilder builder(platform);
    builder.plugin(panels);
    auto built = builder.build(panel_context(with_window));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    // With no created window there is nothing to subscribe or look into, so the fixture stops
    // here.
    window = platform->test_window("panel");
    if (!window) return;
    // Subscribes the page to the three panel events so each emission produces a script for
    // events() to read; replies are ignored.
    for (const char* event : {"panel-shown", "panel-hidden", "panel-closing"}) {
      app->handle_invoke(shell::Invoke{"plugin:event|listen", std::string(R"({"event":")") + event + "\"}", "panel",
                                       true, shell::Reply([](bool, std::string) {})});
    }
    native = window->native().window.get();
    backend = window->native().backend.get();
  }

  // Runs the panel's part of the setup step and forgets what it did on screen.
  void ready() {
    auto outcome = quorvel::setup_panel(*app);
    ASSERT_TRUE(outcome) << outcome.error();
    backend->take_calls();
  }

  // Empty when setup failed, after a revert, or once the manager dropped the label.
  std::shared_ptr<quorvel::QuorvelPanel> panel() const { return quorvel::get_panel(*app); }

  // The events the page received since the last look.
  std::vector<std::string> events() {
    // Each emitted script holds __emit(" followed by the event name; 8 is the length of that
    // prefix, so "__emit(\"panel-shown\",...)" yields panel-shown. Scripts without it are skipped.
    std::vector<std::string> names;
    for (const auto& script : window->scripts) {
      auto at = script.find("__emit(\"");
      if (at == std::string::npos) continue;
      at += 8;
      names.push_back(script.substr(at, script.find('"', at) - at));
    }
    // Clearing makes each call report only what arrived since the previous one.
    window->scripts.clear();
    return names;
  }

  // Locks the shared panel state and reads the time of the last hide; empty until a hide happens.
  std::optional<shell::Instant> hidden_at() { return app->state<quorvel::PanelState>().moments.lock()->hidden_at; }

  // Creates the status item on first use; until then there is none, and placement falls back to
  // the work area's top-right corner.
  shell::testing::TestTray& tray() {
    if (!platform->test_tray("quorvel")) {
      shell::TrayIconConfig config;
      config.id = "quorvel";
      EXPECT_TRUE(app->create_tray(std::move(config)));
    }
    return *platform->test_tray("quorvel");
  }

  // Borrowed pointer to the native window's current delegate, used for identity checks; it stays
  // valid only while someone else holds the delegate.
  Id delegate_of_window() { return msg<Strong>(native, "delegate").get(); }

  std::shared_ptr<shell::testing::TestPlatform> platform;
  std::shared_ptr<shell::NativePanelManager> panels;
  std::optional<shell::App> app;
  std::shared_ptr<shell::testing::TestWindow> window;
  Id native = nullptr;
  shell::testing::TestNativeWindow* backend = nullptr;
};

// ---- Setup, conversion and the native classes ----

TEST_F(PanelTest, SetupConvertsTheWindowAndAppliesThePanelSettingsInOrder) {
  // Taken before setup so the test can tell the shell's delegate from the one setup installs.
  Id shell_delegate = delegate_of_window();
  ASSERT_NE(shell_delegate, nullptr);
  auto outcome = quorvel::setup_panel(*app);
  ASSERT_TRUE(outcome) << outcome.error();

  EXPECT_EQ(objc::object_get_class(native)->name(), "QuorvelPanel");
  // The full ordered record of what setup did to the backend; the level is written twice, first 3
  // and then 25.
  EXPECT_EQ(backend->take_calls(), (Calls{"set_level 3", "set_level 25", "set_collection_behavior 257",
                                          "set_style_mask 128", "set_prevents_activation yes",
                                          "set_background_color clearColor", "set_opaque no", "set_has_shadow no"}));
  EXPECT_EQ(msg<std::int64_t>(native, "level"), 25);
  EXPECT_EQ(msg<std::uint64_t>(native, "collectionBehavior"), 257u);
  EXPECT_FALSE(msg<bool>(native, "isOpaque"));
  EXPECT_FALSE(msg<bool>(native, "hasShadow"));
  EXPECT_FALSE(msg<bool>(native, "isVisible"));

  Id delegate = delegate_of_window();
  EXPECT_EQ(objc::object_get_class(delegate)->name(), "QuorvelPanelEvents");
  EXPECT_TRUE(msg<bool>(delegate, "conformsToProtocol:", objc::get_protocol("NSWindowDelegate")));

  // The web view follows the panel's size and can tell its window's level.
  Id web_view = window->native().web_view.get();
  // The web view gets an autoresizing mask and a windowLevel method that reads its window's level.
  EXPECT_EQ(msg<std::uint64_t>(web_view, "autoresizingMask"), 18u);
  EXPECT_EQ(msg<std::int64_t>(web_view, "windowLevel"), 25);

  auto registered = panel();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->native_panel(), native);
  EXPECT_EQ(registered->label(), "panel");
  // as_any holds a raw pointer to the registered object itself.
  EXPECT_EQ(std::any_cast<quorvel::QuorvelPanel*>(registered->as_any()), registered.get());
  // Setup neither hides the panel nor tells the page anything.
  EXPECT_FALSE(hidden_at());
  EXPECT_TRUE(events().empty());
}

// The panel class answers both questions from instances and from the class object, so the methods
// exist as instance and class methods.
TEST_F(PanelTest, ThePanelClassAnswersYesAlsoWhenAskedAsAClass) {
  ready();
  objc::Class* panel_class = objc::object_get_class(native);
  for (const char* question : {"canBecomeKeyWindow", "isFloatingPanel"}) {
    EXPECT_TRUE(msg<bool>(native, question)) << question;
    EXPECT_TRUE(msg<bool>(panel_class, question)) << question;
  }
  EXPECT_TRUE(panel()->can_become_key_window());
  EXPECT_TRUE(panel()->is_floating_panel());
  // A plain borderless panel could not become key.
  objc::Class* plain = objc::get_class("NSPanel");
  // NSPanel's class object does not answer canBecomeKeyWindow, and a borderless NSPanel instance
  // answers no, so the yes comes from the panel class.
  EXPECT_FALSE(msg<bool>(plain, "respondsToSelector:", objc::sel("canBecomeKeyWindow")));
  EXPECT_FALSE(msg<bool>(objc::make_window(nullptr, 0, plain).get(), "canBecomeKeyWindow"));
  // A second registration hands back the class already registered rather than making another.
  EXPECT_EQ(quorvel::register_panel_class(), panel_class);  // registered once
}

// Each case breaks the native window in a different way before setup. The failure becomes setup's
// error and no panel is registered, but PanelState is already in place.
TEST_F(PanelTest, ConversionFailuresBecomeTheSetupError) {
  struct Case {
    const char* name;
    std::function<void(shell::testing::TestWindow&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no native window", [](auto& w) { w.fail_native_window = "the window is gone"; },
       "Failed to get NSWindow: the window is gone"},
      {"nil native window", [](auto& w) { w.nil_native_window = true; }, "Failed to retain panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding per case gives each one a fresh, unbroken window.
    build(true);
    c.arrange(*window);
    auto outcome = quorvel::setup_panel(*app);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(panel());
    EXPECT_TRUE(app->has_state<quorvel::PanelState>());
  }
}

// A window that was declared but not created makes setup throw rather than return an error.
TEST_F(PanelTest, SetupWithoutAPanelWindowStops) {
  build(false);
  EXPECT_EQ(error_text([&] { (void)quorvel::setup_panel(*app); }),
            "the panel window is declared in the generated configuration");
}

// Both setup and delegate creation throw when called off the main thread; the strings are read
// only after join, once the worker has finished writing them.
TEST_F(PanelTest, TheDelegateIsMadeOnlyOnTheMainThread) {
  std::string setup_error, create_error;
  std::thread other([&] {
    setup_error = error_text([&] { (void)quorvel::setup_panel(*app); });
    create_error = error_text([&] { (void)quorvel::create_panel_events(*app); });
  });
  other.join();
  EXPECT_EQ(setup_error, "Must be on main thread");
  EXPECT_EQ(create_error, "Must be on main thread");
}

TEST_F(PanelTest, MouseMessagesReachOnlyADelegateThatAnswersThem) {
  ready();
  // Any object serves as the event argument; handlers only pass it along.
  Strong event = msg<Strong>(objc::get_class("NSObject"), "alloc");
  // The app's delegate with an empty slot: nothing happens.
  msg(native, "mouseEntered:", event);

  std::vector<Id> seen;
  quorvel::set_panel_event_handler(delegate_of_window(), quorvel::PanelEvent::mouse_entered,
                                   [&](Id argument) { seen.push_back(argument); });
  // Only mouse_entered has a handler, so the mouseExited: send adds nothing and seen holds the one
  // event.
  msg(native, "mouseEntered:", event);
  msg(native, "mouseExited:", event);
  EXPECT_EQ(seen, (std::vector<Id>{event.get()}));

  // A delegate that does not answer mouseMoved: does not hear it, and nothing fails.
  Strong plain = msg<Strong>(objc::get_class("NSObject"), "alloc");
  // With a plain NSObject as delegate, the panel passes mouse messages on only when the delegate
  // answers them, so these sends end quietly.
  panel()->set_delegate(plain);
  msg(native, "mouseMoved:", event);
  msg(native, "cursorUpdate:", event);
}

// While a handler runs it is out of its slot: the nested send finds the slot empty and does
// nothing, and a handler stored meanwhile is dropped when the running one goes back, which the
// expired watch shows. A third send then runs the original handler again, making 2 calls.
TEST_F(PanelTest, AHandlerRunsOutsideItsSlotSoANestedCallDoesNothing) {
  Strong events = quorvel::create_panel_events(*app);
  int calls = 0;
  auto replacement_alive = std::make_shared<int>(0);
  std::weak_ptr<int> replacement_watch = replacement_alive;
  quorvel::set_panel_event_handler(events.get(), quorvel::PanelEvent::did_resign_key, [&](Id) {
    ++calls;
    msg(events.get(), "windowDidResignKey:", nullptr);  // the handler causing the same notification
    // A handler stored meanwhile gives way to the running one when it returns.
    quorvel::set_panel_event_handler(events.get(), quorvel::PanelEvent::did_resign_key,
                                     [keep = std::move(replacement_alive)](Id) {});
  });
  msg(events.get(), "windowDidResignKey:", nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(replacement_watch.expired());
  msg(events.get(), "windowDidResignKey:", nullptr);
  EXPECT_EQ(calls, 2);
}

// Handlers live with the delegate object, so its dealloc frees their closures too.
TEST_F(PanelTest, ReleasingTheDelegateReleasesItsHandlers) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  Strong events = quorvel::create_panel_events(*app);
  objc::Weak weak_events(events.get());
  quorvel::set_panel_event_handler(events.get(), quorvel::PanelEvent::cursor_update,
                                   [keep = std::move(captured)](Id) {});
  events.reset();
  EXPECT_FALSE(weak_events.load());
  EXPECT_TRUE(watch.expired());
}

// The first delegate change, made by setup, remembers the shell's delegate. Clearing gives it back
// and drops the panel's delegate, and clearing again changes nothing. A later delegate is
// installed but does not replace what is remembered.
TEST_F(PanelTest, TheFirstDelegateChangeRemembersTheShellsDelegateAndAClearGivesItBack) {
  Id shell_delegate = delegate_of_window();
  ready();
  objc::Weak app_delegate(delegate_of_window());
  ASSERT_NE(delegate_of_window(), shell_delegate);

  panel()->set_delegate(Strong());
  EXPECT_EQ(delegate_of_window(), shell_delegate);
  EXPECT_FALSE(app_delegate.load());  // the panel held the only reference
  panel()->set_delegate(Strong());
  EXPECT_EQ(delegate_of_window(), shell_delegate);

  // A later delegate does not replace the remembered one.
  Strong second = quorvel::create_panel_events(*app);
  panel()->set_delegate(second);
  EXPECT_EQ(delegate_of_window(), second.get());
  panel()->set_delegate(Strong());
  EXPECT_EQ(delegate_of_window(), shell_delegate);
}

// add_style_mask ORs 128 into the current mask, and _preventsActivation on the window and the
// backend follows that bit.
TEST_F(PanelTest, AddingTheNonactivatingBitKeepsEarlierBits) {
  ready();
  const std::uint64_t titled_resizable = objc::style_mask::titled | objc::style_mask::resizable;
  ASSERT_TRUE(panel()->set_style_mask(titled_resizable));
  EXPECT_FALSE(msg<bool>(native, "_preventsActivation"));
  ASSERT_TRUE(panel()->add_style_mask(128));
  EXPECT_EQ(msg<std::uint64_t>(native, "styleMask"), titled_resizable | 128);
  EXPECT_TRUE(msg<bool>(native, "_preventsActivation"));
  EXPECT_TRUE(backend->prevents_activation);
}

// The backend hook throws a different object per case during the style mask change. A reason
// becomes the error, a nameless or foreign object gives "unknown exception", and nil gives an
// empty error; in every case the mask stays titled.
TEST_F(PanelTest, AStyleMaskChangeThatThrowsBecomesAFailure) {
  ready();
  ASSERT_TRUE(panel()->set_style_mask(objc::style_mask::titled));
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exception with a reason", [] { objc::raise("NSInternalInconsistencyException", "bad mask"); }, "bad mask"},
      {"exception without a reason", [] { objc::raise("NSInternalInconsistencyException", std::nullopt); },
       "unknown exception"},
      {"nil thrown", [] { objc::throw_object(nullptr); }, std::nullopt},
      {"another object thrown",
       [] { objc::throw_object(msg<Strong>(objc::get_class("NSObject"), "alloc").get()); }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook captures this case by reference and is replaced in the next iteration; the cases
    // vector outlives the loop.
    backend->on_set_style_mask = [&](std::uint64_t) { c.refuse(); };
    auto outcome = panel()->add_style_mask(128);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(msg<std::uint64_t>(native, "styleMask"), objc::style_mask::titled);
  }
}

// Converting again puts the new panel in the registry, and the old one, held only there, is freed.
TEST_F(PanelTest, ConvertingTheWindowAgainReplacesAndReleasesTheFirstPanel) {
  ready();
  std::weak_ptr<quorvel::QuorvelPanel> first = panel();
  auto second = quorvel::convert_to_panel(*app, *window);
  ASSERT_TRUE(second);
  EXPECT_EQ(panel(), *second);
  EXPECT_TRUE(first.expired());
}

// Reverting hands back the shell's window with the NSWindow class and shell delegate restored, not
// released on close, and removes the panel from the registry.
TEST_F(PanelTest, RevertingGivesTheWindowItsClassAndDelegateBack) {
  Id shell_delegate = delegate_of_window();
  ready();
  auto reverted = panel()->revert_to_window();
  EXPECT_EQ(reverted, app->window("panel"));
  EXPECT_EQ(objc::object_get_class(native)->name(), "NSWindow");
  EXPECT_EQ(delegate_of_window(), shell_delegate);
  EXPECT_FALSE(msg<bool>(native, "isReleasedWhenClosed"));
  EXPECT_FALSE(panel());
}

// Once the manager no longer holds the label, revert returns null and leaves class and delegate as
// the panel set them.
TEST_F(PanelTest, RevertingAnUnregisteredLabelChangesNothing) {
  ready();
  auto object = panel();
  Id app_delegate = delegate_of_window();
  panels->remove("panel");
  EXPECT_EQ(object->revert_to_window(), nullptr);
  EXPECT_EQ(objc::object_get_class(native)->name(), "QuorvelPanel");
  EXPECT_EQ(delegate_of_window(), app_delegate);
}

// show_and_make_key makes the content view first responder, unlike toggle, which gives it to the
// web view. A corner radius lands on the content view's backend, and turning transparency off
// restores the window background colour and opacity.
TEST_F(PanelTest, TheOtherWindowOperationsReachTheNativePanel) {
  ready();
  auto object = panel();
  object->show_and_make_key();
  EXPECT_EQ(backend->take_calls(), (Calls{"make_first_responder NSView", "order_front", "make_key"}));
  EXPECT_EQ(msg<Strong>(native, "firstResponder"), window->native().content_view);
  object->set_corner_radius(14);
  EXPECT_EQ(window->native().content_view_backend->corner_radius, 14);
  object->set_transparent(false);
  EXPECT_EQ(backend->take_calls(), (Calls{"set_background_color windowBackgroundColor", "set_opaque yes"}));
  object->hide();
  EXPECT_FALSE(object->is_visible());
}

TEST_F(PanelTest, TheWindowLevelMethodGoesOnTheClassJustBelowWKWebView) {
  // A shell-side subclass of WKWebView with a further subclass below it, to show which class in
  // the chain receives windowLevel.
  objc::Class* shell_web_view = objc::allocate_class_pair(objc::get_class("WKWebView"), "PanelTestShellWebView");
  objc::register_class_pair(shell_web_view);
  objc::Class* deeper = objc::allocate_class_pair(shell_web_view, "PanelTestDeeperWebView");
  objc::register_class_pair(deeper);
  // The shell's web view is of its own subclass, with a view of its own inside.
  msg(window->native().web_view.get(), "removeFromSuperview");
  Strong view = objc::make_view(deeper);
  msg(window->native().content_view.get(), "addSubview:", view);
  Strong inner = objc::make_view(objc::get_class("NSView"));
  msg(view.get(), "addSubview:", inner);
  // An earlier conversion in this process may have given WKWebView itself the method.
  bool inherited = shell_web_view->responds_to(objc::sel("windowLevel"));
  ready();
  // The method lands on the class directly below WKWebView unless that class already inherits it,
  // and never on the deeper subclass.
  EXPECT_NE(shell_web_view->has_own_method(objc::sel("windowLevel")), inherited);
  EXPECT_FALSE(deeper->has_own_method(objc::sel("windowLevel")));
  EXPECT_EQ(msg<std::int64_t>(view.get(), "windowLevel"), 25);
  // Only direct subviews of the content view follow the panel's size.
  EXPECT_EQ(msg<std::uint64_t>(view.get(), "autoresizingMask"), 18u);
  EXPECT_EQ(msg<std::uint64_t>(inner.get(), "autoresizingMask"), 0u);
}

// ---- Show, hide and toggle ----

TEST_F(PanelTest, TheFirstToggleShowsThePanelWithTheKeyboardOnThePage) {
  // The first toggle makes the web view first responder, orders the panel front and makes it key,
  // places it, and emits panel-shown.
  ready();
  quorvel::toggle_panel(*app);
  EXPECT_EQ(backend->take_calls(), (Calls{"make_first_responder WKWebView", "order_front", "make_key"}));
  EXPECT_TRUE(backend->visible);
  EXPECT_TRUE(backend->key);
  EXPECT_EQ(msg<Strong>(native, "firstResponder"), window->native().web_view);
  ASSERT_TRUE(window->position);
  // 1920 is the right edge of the test work area.
  EXPECT_EQ(window->position->x, 1920 - 960);  // no status item: the work area's top-right corner
  EXPECT_EQ(window->position->y, 25);
  EXPECT_EQ(events(), (Calls{"panel-shown"}));
}

// After a hide, a toggle stays hidden for less than 300 ms and shows from 300 ms on, so 299 ms
// fails and 300 ms or 5 s succeed.
TEST_F(PanelTest, AToggleWithin300MsOfAHideLeavesThePanelHidden) {
  struct Case {
    std::chrono::milliseconds after;
    bool shown;
  };
  for (const Case c : {Case{299ms, false}, Case{300ms, true}, Case{5s, true}}) {
    SCOPED_TRACE(c.after.count());
    build(true);
    ready();
    // The first toggle shows the panel; one second later a second toggle hides it outside any
    // double-click guard.
    quorvel::toggle_panel(*app);
    platform->advance(1s);
    quorvel::toggle_panel(*app);
    ASSERT_FALSE(backend->visible);
    // The hide stamps hidden_at with the clock's current time.
    EXPECT_EQ(hidden_at(), platform->manual().now());
    EXPECT_EQ(events(), (Calls{"panel-shown", "panel-hidden"}));
    platform->advance(c.after);
    quorvel::toggle_panel(*app);
    EXPECT_EQ(backend->visible, c.shown);
    EXPECT_EQ(events(), c.shown ? Calls{"panel-shown"} : Calls{});
  }
}

// Hosts that do not merge a double click send two activations about 80 ms apart; the press of
// the second click reaches the panel first, as a loss of key status. The double click's guard
// keeps a visible panel; a panel hidden in between (by the page, a close request or a press
// outside it) stays hidden for 300 ms after that hide, however soon after the opening toggle
// the next one comes.
TEST_F(PanelTest, ASecondToggleWithin300MsOfTheOpeningOneKeepsThePanelShownUnlessItWasHiddenBetween) {
  using std::chrono::milliseconds;
  // Read at each step: every case builds the app anew.
  const std::function<void()> by_page = [this] { quorvel::hide_panel_window(*app); };
  // A close request hides the panel the same way a page hide does; its false return is ignored
  // here.
  const std::function<void()> by_close = [this] { (void)objc::window_should_close(native); };
  // Loss of key status warns the page and schedules a hide 250 ms later.
  const std::function<void()> lose_key = [this] { backend->lose_key(); };
  struct Step {
    milliseconds at;
    std::function<void()> act;
  };
  struct Case {
    const char* name;
    std::vector<Step> between;
    milliseconds toggle_at;
    bool shown;
  };
  // Times count from the opening toggle. For "a press outside, then the delayed hide": lose_key at
  // 10 ms hides at 260 ms, so the toggle at 290 ms is 30 ms after that hide and stays hidden. The
  // two single clicks case with a press at 200 ms toggles at 400 ms, past the 300 ms guard, so it
  // hides at once.
  const Case cases[] = {
      {"double click", {}, 80ms, true},
      {"double click whose second press took key status", {{40ms, lose_key}}, 80ms, true},
      {"at the guard's end", {}, 299ms, true},
      {"two single clicks", {}, 300ms, false},
      {"two single clicks, the second press taking key status", {{200ms, lose_key}}, 400ms, false},
      {"the page hid it", {{50ms, by_page}}, 100ms, false},
      {"a close request hid it", {{50ms, by_close}}, 200ms, false},
      {"a press outside, then the delayed hide", {{10ms, lose_key}}, 290ms, false},
      {"a press outside, then the page's hide after its fade", {{10ms, lose_key}, {160ms, by_page}}, 250ms, false},
      {"299 ms after the page's hide", {{50ms, by_page}}, 349ms, false},
      {"300 ms after the page's hide", {{50ms, by_page}}, 350ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(true);
    ready();
    quorvel::toggle_panel(*app);
    ASSERT_TRUE(backend->visible);
    // Time already advanced since the opening toggle, so each step moves the clock by the
    // difference only.
    milliseconds now{0};
    for (const Step& step : c.between) {
      platform->advance(step.at - now);
      now = step.at;
      step.act();
    }
    platform->advance(c.toggle_at - now);
    quorvel::toggle_panel(*app);
    EXPECT_EQ(backend->visible, c.shown);
    // Past every delayed hide.
    platform->advance(1s);
    EXPECT_EQ(backend->visible, c.shown);
    auto heard = events();
    // The last event shows where the panel ended, whatever warnings came before.
    EXPECT_EQ(heard.back(), c.shown ? "panel-shown" : "panel-hidden");
    if (c.shown) { EXPECT_TRUE(backend->key); }
  }
}

// A show 100 ms after losing key keeps the delayed hide due at 250 ms from hiding, and no hide is
// recorded; a later loss of key still hides after 250 ms.
TEST_F(PanelTest, AShowAfterALossOfKeyStatusKeepsTheDelayedHideFromHiding) {
  ready();
  quorvel::show_panel(*app);
  backend->lose_key();
  platform->advance(100ms);
  quorvel::on_second_instance(*app, {}, "/");
  platform->advance(1s);
  EXPECT_TRUE(backend->visible);
  EXPECT_EQ(events(), (Calls{"panel-shown", "panel-closing", "panel-shown"}));
  EXPECT_FALSE(hidden_at());
  // A later loss of key status hides it as ever.
  backend->lose_key();
  platform->advance(250ms);
  EXPECT_FALSE(backend->visible);
}

// These shows come right after a hide, inside the 300 ms guard, yet still show the panel.
TEST_F(PanelTest, OtherShowsIgnoreTheReopenGuard) {
  const std::vector<std::pair<const char*, std::function<void(const shell::App&)>>> callers = {
      {"sign-in item or finished sign-in", quorvel::show_panel_on_main_thread},
      {"second launch", [](const shell::App& a) { quorvel::on_second_instance(a, {"--flag"}, "/tmp"); }},
  };
  for (const auto& [name, show] : callers) {
    SCOPED_TRACE(name);
    build(true);
    ready();
    quorvel::toggle_panel(*app);
    platform->advance(1s);
    quorvel::toggle_panel(*app);
    // Drops the events of the setup toggles so only the show's own event is checked.
    events();
    show(*app);
    EXPECT_TRUE(backend->visible);
    EXPECT_EQ(events(), (Calls{"panel-shown"}));
  }
}

// With the panel hidden, hiding and resigning key emit nothing, record no hide time, schedule no
// delayed hide (nothing sleeping) and touch no backend state.
TEST_F(PanelTest, HideAndResignKeyWhileHiddenChangeNothing) {
  ready();
  quorvel::hide_panel_window(*app);
  quorvel::on_panel_resign_key(*app);
  objc::window_did_resign_key(native);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(hidden_at());
  EXPECT_EQ(platform->manual().sleeping(), 0u);
  EXPECT_TRUE(backend->take_calls().empty());
}

// The warning comes at once and the hide at exactly 250 ms, stamping hidden_at then.
TEST_F(PanelTest, LosingKeyStatusWarnsThePageAndHides250MsLater) {
  ready();
  quorvel::show_panel(*app);
  events();
  backend->lose_key();
  EXPECT_EQ(events(), (Calls{"panel-closing"}));
  platform->advance(249ms);
  EXPECT_TRUE(backend->visible);
  platform->advance(1ms);
  EXPECT_FALSE(backend->visible);
  EXPECT_EQ(hidden_at(), platform->manual().now());
  EXPECT_EQ(events(), (Calls{"panel-hidden"}));
}

// Each resign key emits its own warning and schedules its own delayed hide; run_until_idle lets
// both start waiting. At 250 ms both wake, the first hides and the second finds the panel hidden,
// so one panel-hidden.
TEST_F(PanelTest, TwoResignKeysInARowScheduleTwoHidesOfWhichOneActs) {
  ready();
  quorvel::show_panel(*app);
  events();
  backend->lose_key();
  objc::window_did_resign_key(native);
  EXPECT_EQ(events(), (Calls{"panel-closing", "panel-closing"}));
  platform->run_until_idle();
  EXPECT_EQ(platform->manual().sleeping(), 2u);
  platform->advance(250ms);
  EXPECT_FALSE(backend->visible);
  EXPECT_EQ(events(), (Calls{"panel-hidden"}));
  EXPECT_EQ(platform->manual().sleeping(), 0u);
}

// A toggle while a delayed hide is pending hides at once, at 100 ms. The delayed hide at 250 ms
// finds the panel hidden and keeps the first time; the guard counts from 100 ms, so a toggle at
// 250 ms stays hidden and one at 400 ms shows.
TEST_F(PanelTest, AToggleBeforeTheDelayedHideHidesAtOnce) {
  ready();
  quorvel::show_panel(*app);
  backend->lose_key();
  platform->advance(100ms);
  quorvel::toggle_panel(*app);
  EXPECT_FALSE(backend->visible);
  shell::Instant hidden = platform->manual().now();
  EXPECT_EQ(hidden_at(), hidden);
  EXPECT_EQ(events(), (Calls{"panel-shown", "panel-closing", "panel-hidden"}));

  platform->advance(150ms);  // the delayed hide finds the panel hidden
  EXPECT_EQ(hidden_at(), hidden);
  EXPECT_TRUE(events().empty());
  quorvel::toggle_panel(*app);  // 150 ms after the hide: still guarded
  EXPECT_FALSE(backend->visible);
  platform->advance(150ms);
  quorvel::toggle_panel(*app);
  EXPECT_TRUE(backend->visible);
}

// Showing a panel that is already visible places it again and emits panel-shown again.
TEST_F(PanelTest, ShowingAVisiblePanelPlacesItAndAnnouncesItAgain) {
  ready();
  quorvel::show_panel(*app);
  window->position.reset();
  quorvel::show_panel(*app);
  EXPECT_TRUE(window->position);
  EXPECT_EQ(events(), (Calls{"panel-shown", "panel-shown"}));
}

// windowShouldClose returns false so the window is kept; the panel is hidden, stamped and
// announced like any other hide.
TEST_F(PanelTest, ACloseRequestHidesThePanelTheWayEveryHideDoes) {
  ready();
  quorvel::toggle_panel(*app);
  platform->advance(1s);
  EXPECT_FALSE(objc::window_should_close(native)) << "the window stays; the app hides it";
  EXPECT_FALSE(backend->visible);
  EXPECT_EQ(hidden_at(), platform->manual().now());
  EXPECT_EQ(events(), (Calls{"panel-shown", "panel-hidden"}));
  // The reopen guard counts from it, as from any hide.
  platform->advance(100ms);
  quorvel::toggle_panel(*app);
  EXPECT_FALSE(backend->visible);
}

// The posted toggle does nothing until the main loop runs. With the loop gone the post fails and
// is dropped, so even a later run leaves the panel visible.
TEST_F(PanelTest, PostsFromOtherThreadsRunOnTheMainLoopAndAFailedPostIsDropped) {
  ready();
  std::thread([&] { quorvel::toggle_panel_on_main_thread(*app); }).join();
  EXPECT_FALSE(backend->visible);
  platform->run_until_idle();
  EXPECT_TRUE(backend->visible);

  platform->loop_gone = true;
  std::thread([&] { quorvel::hide_panel_on_main_thread(*app); }).join();
  platform->run_until_idle();
  EXPECT_TRUE(backend->visible);

  platform->loop_gone = false;
  std::thread([&] { quorvel::hide_panel_on_main_thread(*app); }).join();
  platform->run_until_idle();
  EXPECT_FALSE(backend->visible);
}

// An exception thrown while the lock guard is held poisons the state; the next toggle then throws
// "panel lock".
TEST_F(PanelTest, APoisonedPanelLockStopsTheToggle) {
  ready();
  try {
    auto held = app->state<quorvel::PanelState>().moments.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_text([&] { quorvel::toggle_panel(*app); }), "panel lock");
}

// No ready() call, so no panel is registered and every operation returns without touching the
// backend or the page.
TEST_F(PanelTest, WithoutAPanelEveryOperationDoesNothing) {
  quorvel::show_panel(*app);
  quorvel::toggle_panel(*app);
  quorvel::hide_panel_window(*app);
  quorvel::on_panel_resign_key(*app);
  quorvel::apply_panel_size(*app, 500, 500);
  EXPECT_TRUE(backend->take_calls().empty());
  EXPECT_TRUE(events().empty());
}

// ---- Size and placement ----

TEST_F(PanelTest, ResizingKeepsThePanelWithinItsLimitsAndPlacesItAgain) {
  ready();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double width, height, expected_width, expected_height;
  };
  // Width is kept within 320 to 800 and height within 120 to 1200: 100 becomes 320, 5000 becomes
  // 1200, 900 becomes 800 and 50 becomes 120. NaN passes through unchanged.
  for (const Case c : {Case{100, 5000, 320, 1200}, Case{544, 600, 544, 600}, Case{900, 50, 800, 120},
                       Case{nan, 700, nan, 700}, Case{400, nan, 400, nan}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    quorvel::apply_panel_size(*app, c.width, c.height);
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    EXPECT_TRUE(same(backend->size.width, c.expected_width)) << backend->size.width;
    EXPECT_TRUE(same(backend->size.height, c.expected_height)) << backend->size.height;
    // The panel is placed again with its new width, x = 1920 minus that width; a NaN width gives
    // no position to check.
    if (!std::isnan(c.width)) {
      ASSERT_TRUE(window->position);
      EXPECT_EQ(window->position->x, 1920 - static_cast<int>(c.expected_width));  // the new width counts
    }
  }
}

// One placement scenario: the status item's reported rectangle if any, the window's current
// monitor, all monitors, the panel's width, and the expected position, or none when no monitor
// exists.
struct PlacementCase {
  const char* name;
  std::optional<shell::ReportedRect> rect;
  std::optional<shell::Monitor> current;
  std::vector<shell::Monitor> monitors;
  std::uint32_t panel_width;
  std::optional<shell::PhysicalPosition> expected;
};

// Builds a monitor whose origin sits at the work area's x and the top of the screen.
shell::Monitor monitor(shell::PhysicalRect work_area, shell::PhysicalSize size, double scale = 1.0) {
  return shell::Monitor{"m", size, {work_area.x, 0}, work_area, scale};
}

TEST_F(PanelTest, ThePanelHangsCentredUnderTheStatusItemInsideTheWorkArea) {
  ready();
  const shell::Monitor wide = monitor({0, 24, 3024, 1940}, {3024, 1964});
  const shell::Monitor retina = monitor({0, 24, 3024, 1940}, {3024, 1964}, 2.0);
  const shell::Monitor right = monitor({1920, 0, 2560, 1400}, {2560, 1440});
  auto physical = [](double x, double y, double w, double h) { return shell::ReportedRect{false, x, y, w, h}; };
  // Worked example: an item at 3000 and 44 wide centres at 3022, so x = 3022 − 544 = 2478, which
  // exceeds the work area's limit of 3024 − 1088 = 1936 and is held there; y is the item's bottom,
  // 24. A logical rectangle on the 2.0 monitor doubles to x 1000, width 44, giving the same 782 as
  // the physical case. The item at 4000 selects the right monitor: 4020 − 240 = 3780, y 30.
  const std::vector<PlacementCase> cases = {
      {"the worked example", physical(3000, 0, 44, 24), wide, {wide}, 1088, shell::PhysicalPosition{1936, 24}},
      {"centred under the item", physical(1000, 0, 44, 24), wide, {wide}, 480, shell::PhysicalPosition{782, 24}},
      {"held at the left edge", physical(10, 0, 44, 24), wide, {wide}, 480, shell::PhysicalPosition{0, 24}},
      {"item above the work area", physical(1000, -50, 44, 24), wide, {wide}, 480, shell::PhysicalPosition{782, 24}},
      {"wider than the work area", physical(1000, 0, 44, 24), wide, {wide}, 4000, shell::PhysicalPosition{0, 24}},
      {"no rectangle: top-right corner", std::nullopt, wide, {wide}, 1088, shell::PhysicalPosition{1936, 24}},
      {"logical rectangle scaled", shell::ReportedRect{true, 500, 0, 22, 12}, retina, {retina}, 480,
       shell::PhysicalPosition{782, 24}},
      {"the monitor at the item wins", physical(4000, 0, 40, 30), wide, {wide, right}, 480,
       shell::PhysicalPosition{3780, 30}},
      {"no monitor anywhere", physical(3000, 0, 44, 24), std::nullopt, {}, 480, std::nullopt},
      {"no monitor and no rectangle", std::nullopt, std::nullopt, {}, 480, std::nullopt},
  };
  // Placement without any monitor still succeeds but sets no position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray().reported_rect = c.rect;
    window->monitor = c.current;
    window->monitors = c.monitors;
    window->size = {c.panel_width, 600};
    window->position.reset();
    auto placed = quorvel::position_panel_under_tray(*app, *window);
    ASSERT_TRUE(placed) << placed.error();
    ASSERT_EQ(window->position.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(window->position->x, c.expected->x);
      EXPECT_EQ(window->position->y, c.expected->y);
    }
  }
}

// Desktop panels at every edge report the point of the click; the monitor holding the point
// gives the work area. Two monitors side by side: 1920x1080 and 1280x1024 to its right.
TEST_F(PanelTest, ThePanelStandsAgainstTheEdgeThatHoldsTheStatusItem) {
  ready();
  auto screen = [](shell::PhysicalPosition at, shell::PhysicalSize size, shell::PhysicalRect area) {
    return shell::Monitor{"m", size, at, area, 1.0};
  };
  const shell::PhysicalPosition left_at{0, 0}, right_at{1920, 0};
  const shell::PhysicalSize left_size{1920, 1080}, right_size{1280, 1024};
  const shell::Monitor left_bare = screen(left_at, left_size, {0, 0, 1920, 1080});
  const shell::Monitor right_bare = screen(right_at, right_size, {1920, 0, 1280, 1024});
  const shell::Monitor top_bar = screen(left_at, left_size, {0, 32, 1920, 1048});
  const shell::Monitor bottom_bar = screen(left_at, left_size, {0, 0, 1920, 1048});
  const shell::Monitor left_bar = screen(right_at, right_size, {1968, 0, 1232, 1024});
  const shell::Monitor right_bar = screen(right_at, right_size, {1920, 0, 1232, 1024});
  using enum quorvel::PanelEdge;
  struct Case {
    const char* name;
    std::int32_t x, y;  // the point the host reports
    std::vector<shell::Monitor> monitors;
    std::uint32_t height;
    std::int32_t panel_x, panel_y;
    quorvel::PanelEdge edge;
  };
  // The panel is 544 wide. Top bar: 1000 − 272 = 728, y at the work area top 32. Bottom bar: y =
  // 1048 − 600 = 448, and x at 1900 is held at 1920 − 544 = 1376. Left bar: x at the work area's
  // 1968, y = 500 − 300 = 200. Right bar: x = 1920 + 1232 − 544 = 2608. Without bars the nearest
  // screen edge decides; at 3190,1014 the bottom and right edges are both 10 away and bottom is
  // chosen.
  const std::vector<Case> cases = {
      {"top bar: under the item, as ever", 1000, 16, {top_bar, right_bare}, 600, 728, 32, top},
      {"bottom bar at its left end", 15, 1064, {bottom_bar, right_bare}, 600, 0, 448, bottom},
      {"bottom bar at its right end", 1900, 1064, {bottom_bar, right_bare}, 600, 1376, 448, bottom},
      {"bottom bar, taller than the work area", 1000, 1064, {bottom_bar, right_bare}, 1200, 728, 0, bottom},
      {"left bar on the second monitor", 1944, 500, {left_bare, left_bar}, 600, 1968, 200, left},
      {"left bar near its bottom", 1944, 1000, {left_bare, left_bar}, 600, 1968, 424, left},
      {"right bar at its top", 3176, 30, {left_bare, right_bar}, 600, 2608, 0, right},
      {"no room kept: top edge", 1000, 10, {left_bare, right_bare}, 600, 728, 10, top},
      {"no room kept: top edge near the right corner", 1910, 24, {left_bare, right_bare}, 600, 1376, 24, top},
      {"no room kept: bottom edge", 960, 1070, {left_bare, right_bare}, 600, 688, 470, bottom},
      {"no room kept: left edge", 5, 540, {left_bare, right_bare}, 600, 5, 240, left},
      {"no room kept: right edge of the second monitor", 3195, 512, {left_bare, right_bare}, 600, 2651, 212, right},
      {"no room kept: bottom-right corner", 3190, 1014, {left_bare, right_bare}, 600, 2656, 414, bottom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero-sized rectangle, so the point itself is what placement sees.
    tray().reported_rect = shell::ReportedRect{false, static_cast<double>(c.x), static_cast<double>(c.y), 0, 0};
    window->monitor = c.monitors.front();
    window->monitors = c.monitors;
    window->size = {544, c.height};
    window->position.reset();
    auto placed = quorvel::position_panel_under_tray(*app, *window);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, c.edge);
    ASSERT_TRUE(window->position);
    EXPECT_EQ(window->position->x, c.panel_x);
    EXPECT_EQ(window->position->y, c.panel_y);
  }
}

// The page lays its card out against the status item's side of the window.
TEST_F(PanelTest, ThePageIsToldWhichEdgeHoldsTheStatusItem) {
  ready();
  window->size = {544, 600};
  struct Case {
    const char* name;
    std::optional<shell::ReportedRect> rect;
    const char* payload;
  };
  // The panel-shown payload names the edge placement chose; with no rectangle it falls back to
  // top.
  const Case cases[] = {
      {"at the top", shell::ReportedRect{false, 1000, 4, 24, 24}, R"({"edge":"top"})"},
      {"at the bottom", shell::ReportedRect{false, 1000, 1060, 24, 20}, R"({"edge":"bottom"})"},
      {"at the right", shell::ReportedRect{false, 1900, 500, 20, 24}, R"({"edge":"right"})"},
      {"without a rectangle", std::nullopt, R"({"edge":"top"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray().reported_rect = c.rect;
    quorvel::show_panel(*app);
    ASSERT_EQ(window->scripts.size(), 1u);
    EXPECT_EQ(window->scripts[0], shell::event_delivery_script("panel-shown", c.payload));
    window->scripts.clear();
  }
}

// A page that loads while the panel is shown (its process ended and it reloaded) subscribes
// afresh and hears "panel-shown" with the edge then; a hidden panel, or a second subscription
// of a page that already listens, tells nothing.
TEST_F(PanelTest, APageThatLoadsWhileThePanelIsShownIsToldTheEdgeOnceItListens) {
  ready();
  window->size = {544, 600};
  tray().reported_rect = shell::ReportedRect{false, 1000, 1060, 24, 20};
  // Subscribes the page to panel-shown again, then runs the loop so any delivery that was posted
  // arrives.
  auto listen = [&] {
    app->handle_invoke(shell::Invoke{"plugin:event|listen", R"({"event":"panel-shown"})", "panel", true,
                                     shell::Reply([](bool, std::string) {})});
    platform->run_until_idle();
  };
  quorvel::show_panel(*app);
  window->scripts.clear();

  // Forgetting the listeners stands in for the page loading anew.
  app->forget_listeners("panel");  // the page loads anew
  listen();
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_EQ(window->scripts[0], shell::event_delivery_script("panel-shown", R"({"edge":"bottom"})"));
  window->scripts.clear();
  // A second subscription from a page that already listens tells nothing.
  listen();
  EXPECT_TRUE(window->scripts.empty()) << "the page listened already";

  quorvel::hide_panel_window(*app);
  window->scripts.clear();
  app->forget_listeners("panel");
  listen();
  EXPECT_TRUE(window->scripts.empty()) << "a hidden panel tells nothing";
}

TEST_F(PanelTest, AStatusItemWithoutARectangleSendsThePanelToTheTopRightCorner) {
  ready();
  window->size = {480, 600};
  // No status item exists yet, so x = 1920 − 480 at the top-right corner.
  quorvel::show_panel(*app);  // no status item at all
  EXPECT_EQ(window->position->x, 1920 - 480);
  // A status item whose rectangle query fails falls back the same way, and placement still
  // succeeds.
  tray().fail_rect = "the item is not shown";
  window->position.reset();
  ASSERT_TRUE(quorvel::position_panel_under_tray(*app, *window));
  EXPECT_EQ(window->position->x, 1920 - 480);
  EXPECT_EQ(window->position->y, 25);
}

// A failing monitor query is returned as placement's error, while show_panel ignores it and still
// shows, makes key and announces.
TEST_F(PanelTest, PlacementErrorsAreReturnedWhileTheShowGoesOn) {
  ready();
  window->fail_queries = "no display";
  auto placed = quorvel::position_panel_under_tray(*app, *window);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "no display");
  quorvel::show_panel(*app);
  EXPECT_TRUE(backend->visible);
  EXPECT_TRUE(backend->key);
  EXPECT_EQ(events(), (Calls{"panel-shown"}));
}

// ---- The web view ----

TEST_F(PanelTest, AContentViewWithoutAWebViewLeavesTheFirstResponderAlone) {
  // Without a web view in the content view, showing makes no first-responder call and the window
  // keeps none.
  ready();
  msg(window->native().web_view.get(), "removeFromSuperview");
  quorvel::show_panel(*app);
  EXPECT_EQ(backend->take_calls(), (Calls{"order_front", "make_key"}));
  EXPECT_FALSE(msg<Strong>(native, "firstResponder"));
  EXPECT_EQ(events(), (Calls{"panel-shown"}));
}

TEST_F(PanelTest, TheWebViewIsFoundDownToDepthFour) {
  objc::Class* view_class = objc::get_class("NSView");
  objc::Class* web_view_class = objc::get_class("WKWebView");
  // Builds root → depth − 1 plain views → web view, so the web view sits depth levels below root.
  auto chain = [&](int depth) {
    Strong root = objc::make_view(view_class);
    Strong parent = root;
    for (int level = 1; level < depth; ++level) {
      Strong child = objc::make_view(view_class);
      msg(parent.get(), "addSubview:", child);
      parent = child;
    }
    Strong web_view = objc::make_view(web_view_class);
    msg(parent.get(), "addSubview:", web_view);
    return std::pair{root, web_view};
  };
  auto [at_four, found] = chain(4);
  // The search starts at 0 for the given view and finds a web view 4 levels down but not 5.
  EXPECT_EQ(quorvel::find_web_view(at_four.get(), 0), found);
  auto [at_five, missed] = chain(5);
  EXPECT_FALSE(quorvel::find_web_view(at_five.get(), 0));
  Strong itself = objc::make_view(web_view_class);
  // A web view passed as the root is found itself.
  EXPECT_EQ(quorvel::find_web_view(itself.get(), 0), itself);
}

}  // namespace
