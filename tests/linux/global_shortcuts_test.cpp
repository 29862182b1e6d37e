// The X11 hot keys: the accelerator parser, and real grabs on the root window pressed with
// xdotool on an X server of the test's own, in several keyboard layouts.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/linux/hot_keys/global_shortcuts.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/shortcuts/shortcuts.h"
#include "tests/linux/gtk_test_support.h"
#include "tests/linux/x11_test_support.h"

namespace {

using shell::gtk::parse_accelerator;

std::vector<std::string> page_key_names() {
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
  for (int i = 1; i <= 20; ++i) names.push_back("F" + std::to_string(i));
  for (const char* name : {"Space", "-", "=", ",", ".", "/", ";", "'", "[", "]", "\\", "`"}) names.emplace_back(name);
  return names;
}

}  // namespace

TEST(AcceleratorParser, AcceptsEveryNameThePageProduces) {
  std::vector<std::uint32_t> ids;
  for (const std::string& name : page_key_names()) {
    for (const char* modifiers : {"Control+", "Alt+", "Command+", "Control+Alt+Shift+Command+"}) {
      auto key = parse_accelerator(modifiers + name);
      ASSERT_TRUE(key) << modifiers << name << ": " << key.error();
      ids.push_back(key->id);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two accelerators share a hot key";
}

TEST(AcceleratorParser, ModifierOrderAndCaseDoNotMatter) {
  auto key = parse_accelerator("Control+Alt+K");
  ASSERT_TRUE(key);
  EXPECT_EQ(parse_accelerator("Alt+Control+K"), key);
  EXPECT_EQ(parse_accelerator("ctrl+option+k"), key);
  EXPECT_EQ(parse_accelerator("Command+K"), parse_accelerator("Super+K"));
  EXPECT_NE(parse_accelerator("Control+K"), key);
  EXPECT_NE(parse_accelerator("Control+Alt+J"), key);
}

TEST(AcceleratorParser, RefusesWhatIsNotOneKeyLast) {
  for (const char* text : {"", "Control+", "+K", "Control++K", "Control+Alt", "K+Control", "Control+K+J",
                           "Control+Escape", "Control+Up", "Hyper+K", "Control+F25", "Control+KeyK"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
}

namespace {

class X11HotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    // The keyboard layout and the grabs are the server's: these tests change them on their own.
    ASSERT_TRUE(x11_test::PrivateServer::start("640x480x24") && gtk_test::start_gtk()) << "Xvfb did not start";
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X11 display";
    shell::AppBuilder builder(platform);
    hot_keys = std::make_shared<shell::gtk::X11GlobalShortcuts>(
        [this](const shell::App&, const shell::HotKey& key, shell::HotKeyState state) {
          log.record(key, state);
        });
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    builder.plugin<shell::KeyValueStore>(std::make_shared<shell::testing::MemoryKeyValueStore>());
    builder.plugin<shell::LoginItemManager>(std::make_shared<shell::testing::TestLoginItems>());
    auto built = builder.build(shell::AppContext{});
    ASSERT_TRUE(built);
    app.emplace(*built);
  }

  shell::HotKey key(const char* text) {
    auto parsed = hot_keys->parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(shell::HotKey{});
  }

  // Another X client.
  struct OtherClient {
    OtherClient() : display(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
      if (display) XCloseDisplay(display);
    }
    // Whether the server let this client grab the keys.
    bool grab(KeySym keysym, unsigned int modifiers) { return grab_code(XKeysymToKeycode(display, keysym), modifiers); }
    bool grab_code(KeyCode code, unsigned int modifiers) {
      static bool refused;
      refused = false;
      auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
      });
      XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
      XSync(display, False);
      XSetErrorHandler(previous);
      return !refused;
    }
    void ungrab_code(KeyCode code, unsigned int modifiers) {
      XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
      XSync(display, False);
    }
    // Puts Num Lock on another modifier, which every client hears of as a MappingNotify.
    bool move_num_lock(int from, int to) {
      KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
      if (num_lock == 0) return false;
      XModifierKeymap* map = XGetModifierMapping(display);
      map = XDeleteModifiermapEntry(map, num_lock, from);
      map = XInsertModifiermapEntry(map, num_lock, to);
      int outcome = XSetModifierMapping(display, map);
      XFreeModifiermap(map);
      XSync(display, False);
      gtk_test::settle(std::chrono::milliseconds(300));
      return outcome == MappingSuccess;
    }
    Display* display;
  };

  void press(const std::string& keys) { ASSERT_TRUE(x11_test::press(keys)) << keys; }

  void keyboard(const std::string& setxkbmap_arguments) {
    ASSERT_TRUE(x11_test::switch_keyboard(setxkbmap_arguments)) << setxkbmap_arguments;
  }

  bool fires(const std::string& keys) { return log.fires(*hot_keys, keys); }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::gtk::X11GlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
  x11_test::HotKeyLog log;
  std::vector<x11_test::HotKeyLog::Delivered>& delivered = log.delivered;
};

}  // namespace

// Keys no other test or app on a shared display is likely to hold.
TEST_F(X11HotKeys, AGrabbedKeyDeliversItsPressAndRelease) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  shell::HotKey open = key("Control+Alt+Shift+F9");
  ASSERT_TRUE(hot_keys->register_key(open));

  press("ctrl+alt+shift+F9");
  ASSERT_TRUE(gtk_test::pump_until([&] { return delivered.size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(delivered[0].key, open);
  EXPECT_EQ(delivered[0].state, shell::HotKeyState::pressed);
  EXPECT_EQ(delivered[1].key, open);
  EXPECT_EQ(delivered[1].state, shell::HotKeyState::released);

  // Num Lock on: the lock variant of the grab takes it.
  press("Num_Lock");
  press("ctrl+alt+shift+F9");
  bool taken = gtk_test::pump_until([&] { return delivered.size() >= 4; }, std::chrono::seconds(5));
  press("Num_Lock");
  ASSERT_TRUE(taken);
  EXPECT_EQ(delivered[2].key, open);
  EXPECT_EQ(delivered[2].state, shell::HotKeyState::pressed);

  ASSERT_TRUE(hot_keys->unregister_key(open));
  EXPECT_FALSE(hot_keys->unregister_key(open));
}

TEST_F(X11HotKeys, KeysHeldElsewhereAreRefused) {
  constexpr unsigned int modifiers = ControlMask | Mod1Mask | ShiftMask;
  shell::HotKey toggle = key("Control+Alt+Shift+F10");
  ASSERT_TRUE(hot_keys->register_key(toggle));
  // The app's own keys a second time.
  EXPECT_FALSE(hot_keys->register_key(toggle));
  {
    OtherClient other;
    ASSERT_TRUE(other.display);
    EXPECT_FALSE(other.grab(XK_F10, modifiers));
  }
  ASSERT_TRUE(hot_keys->unregister_key(toggle));

  // Another client's grab.
  OtherClient other;
  ASSERT_TRUE(other.display);
  ASSERT_TRUE(other.grab(XK_F11, modifiers));
  EXPECT_FALSE(hot_keys->register_key(key("Control+Alt+Shift+F11")));
  // Released again, the keys are free for the app.
  XUngrabKey(other.display, XKeysymToKeycode(other.display, XK_F11), modifiers, DefaultRootWindow(other.display));
  XSync(other.display, False);
  EXPECT_TRUE(hot_keys->register_key(key("Control+Alt+Shift+F11")));
  EXPECT_TRUE(hot_keys->unregister_key(key("Control+Alt+Shift+F11")));
  // And the app lets them go.
  EXPECT_TRUE(other.grab(XK_F11, modifiers));
}

// The page names a key by its place (KeyboardEvent.code): on a French keyboard the key where a US
// keyboard has A reads "A" although it types q. The grab sits on that same key.
TEST_F(X11HotKeys, KeysAreGrabbedAtTheirPlaceInEveryLayout) {
  if (!x11_test::have_tools("xdotool setxkbmap")) GTEST_SKIP() << "no xdotool or setxkbmap";
  struct Case {
    const char* layout;
    const char* accelerator;
    const char* same_place;   // what this layout types at the named place
    const char* other_place;  // the named key's symbol, which this layout has elsewhere
  };
  const Case cases[] = {
      {"us", "Control+Alt+A", "a", nullptr},
      {"fr", "Control+Alt+A", "q", "a"},
      {"fr", "Control+Alt+1", "ampersand", nullptr},
      {"de", "Control+Alt+Z", "y", "z"},
      {"de", "Control+Alt+/", "minus", "7"},
      {"de", "Control+Alt+;", "odiaeresis", "comma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.accelerator);
    keyboard(c.layout);
    shell::HotKey hot_key = key(c.accelerator);
    ASSERT_TRUE(hot_keys->register_key(hot_key));
    EXPECT_TRUE(fires(std::string("ctrl+alt+") + c.same_place));
    if (c.other_place) {
      EXPECT_FALSE(fires(std::string("ctrl+alt+") + c.other_place));
    }
    ASSERT_TRUE(hot_keys->unregister_key(hot_key));
  }

  // Switching the layout while the key is held keeps it at its place.
  keyboard("us");
  shell::HotKey held = key("Control+Alt+A");
  ASSERT_TRUE(hot_keys->register_key(held));
  keyboard("fr");
  EXPECT_TRUE(fires("ctrl+alt+q"));
  EXPECT_FALSE(fires("ctrl+alt+a"));
  ASSERT_TRUE(hot_keys->unregister_key(held));
  keyboard("us");
}

// A new keyboard mapping can put Num Lock on another modifier: the grabs follow, so the key still
// works with Num Lock on.
TEST_F(X11HotKeys, ANewKeyboardMappingIsGrabbedAgain) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  shell::HotKey hot_key = key("Control+Alt+J");
  ASSERT_TRUE(hot_keys->register_key(hot_key));
  OtherClient other;
  ASSERT_TRUE(other.display);
  ASSERT_TRUE(other.move_num_lock(Mod2MapIndex, Mod3MapIndex));
  press("Num_Lock");
  bool moved = fires("ctrl+alt+j");
  press("Num_Lock");
  ASSERT_TRUE(other.move_num_lock(Mod3MapIndex, Mod2MapIndex));
  EXPECT_TRUE(moved);
  EXPECT_TRUE(fires("ctrl+alt+j"));
  ASSERT_TRUE(hot_keys->unregister_key(hot_key));
  EXPECT_FALSE(fires("ctrl+alt+j"));
}

// A keyboard change can put a key where another client already holds the keys (here: Num Lock
// on another modifier, so the key's Num Lock variant is another grab): the key is then not
// grabbed, and `preferences` lists its kind among the keys that do not work until a later
// change grabs it again.
TEST_F(X11HotKeys, AKeyLostAtAKeyboardChangeIsReportedUntilItIsGrabbedAgain) {
  if (!x11_test::have_tools("xdotool setxkbmap")) GTEST_SKIP() << "no xdotool or setxkbmap";
  constexpr unsigned int modifiers = ControlMask | Mod1Mask | ShiftMask;
  OtherClient other;
  ASSERT_TRUE(other.display);
  struct Case {
    const char* change;
    std::function<bool()> before;
    unsigned int taken;  // the modifiers with which the other client holds the key
    std::function<bool()> change_keyboard, change_again;
  };
  const Case cases[] = {
      {"a new modifier mapping (MappingNotify)", [] { return true; }, modifiers | Mod3Mask,
       [&] { return other.move_num_lock(Mod2MapIndex, Mod3MapIndex); },
       [&] { return other.move_num_lock(Mod3MapIndex, Mod2MapIndex); }},
      // The layout puts Num Lock back on Mod2.
      {"a layout switch (XkbNewKeyboardNotify)", [&] { return other.move_num_lock(Mod2MapIndex, Mod3MapIndex); },
       modifiers | Mod2Mask, [] { return x11_test::switch_keyboard("us"); },
       [] { return x11_test::switch_keyboard("fr"); }},
  };
  // Both kinds off at start; the open kind takes each case's keys.
  auto store = app->plugin<shell::KeyValueStore>().open("preferences.json", {});
  ASSERT_TRUE(store);
  (*store)->set("openShortcut", "null");
  (*store)->set("toggleShortcut", "null");
  app->manage(quorvel::load_shortcuts(*app));
  auto conflicts = [&] {
    auto reply = quorvel::preferences(*app);
    EXPECT_TRUE(reply);
    return reply ? reply->conflicts : std::vector<quorvel::ShortcutKind>{};
  };
  const std::vector<quorvel::ShortcutKind> none, open{quorvel::ShortcutKind::open};
  const KeyCode f8 = XKeysymToKeycode(other.display, XK_F8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(quorvel::set_shortcut(*app, quorvel::ShortcutKind::open, "Control+Alt+Shift+F8"));
    ASSERT_TRUE(c.before());
    EXPECT_EQ(conflicts(), none);
    EXPECT_TRUE(fires("ctrl+alt+shift+F8"));

    ASSERT_TRUE(other.grab_code(f8, c.taken));
    ASSERT_TRUE(c.change_keyboard());
    EXPECT_EQ(conflicts(), open) << "the key was not grabbed again";
    EXPECT_FALSE(fires("ctrl+alt+shift+F8"));

    // Let go, the keys are grabbed again at the next change.
    other.ungrab_code(f8, c.taken);
    EXPECT_EQ(conflicts(), open) << "no change yet";
    ASSERT_TRUE(c.change_again());
    EXPECT_EQ(conflicts(), none);
    EXPECT_TRUE(fires("ctrl+alt+shift+F8"));
    ASSERT_TRUE(quorvel::set_shortcut(*app, quorvel::ShortcutKind::open, std::nullopt));
  }
  keyboard("us");
}

TEST(X11HotKeysWithoutDisplay, RegistrationFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process without a display: GDK has no X11 display to grab on.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto platform = std::make_shared<shell::testing::TestPlatform>();
        shell::AppBuilder builder(platform);
        auto hot_keys = std::make_shared<shell::gtk::X11GlobalShortcuts>(shell::GlobalShortcuts::Handler{});
        builder.plugin<shell::GlobalShortcuts>(hot_keys);
        auto app = builder.build(shell::AppContext{});
        auto key = hot_keys->parse("Control+Alt+K");
        auto outcome = hot_keys->register_key(*key);
        std::exit(app && key && !outcome && outcome.error() == "global shortcuts need an X11 display" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
