// The X11 hot keys: the accelerator parser, and real grabs on the root window pressed with
// xdotool under Xvfb.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/linux/global_shortcuts.h"
#include "shell/testing/test_platform.h"
#include "tests/linux/gtk_test_support.h"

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

struct Delivered {
  shell::HotKey key;
  shell::HotKeyState state;
};

class X11HotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::start_gtk()) GTEST_SKIP() << "no display";
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X11 display";
    shell::AppBuilder builder(platform);
    hot_keys = std::make_shared<shell::gtk::X11GlobalShortcuts>(
        [this](const shell::App&, const shell::HotKey& key, shell::HotKeyState state) {
          delivered.push_back({key, state});
        });
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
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
    bool grab(KeySym keysym, unsigned int modifiers) {
      static bool refused;
      refused = false;
      auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
      });
      XGrabKey(display, XKeysymToKeycode(display, keysym), modifiers, DefaultRootWindow(display), False, GrabModeAsync,
               GrabModeAsync);
      XSync(display, False);
      XSetErrorHandler(previous);
      return !refused;
    }
    Display* display;
  };

  void press(const char* keys) {
    ASSERT_EQ(std::system(("xdotool key " + std::string(keys)).c_str()), 0) << keys;
  }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::gtk::X11GlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
  std::vector<Delivered> delivered;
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
