// Key status of the panel while a hot key is held: the hot key's grab on the root window makes
// X report the focus as moved to the grab window and back, which must not count as a loss, while
// a real move of the focus, with or without the key held, still does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/linux/hot_keys/global_shortcuts.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/objc/appkit.h"
#include "tests/linux/gtk_test_support.h"
#include "tests/linux/x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using shell::gtk::WebWindow;

class HotKeyFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    // The focus and the keyboard are the X server's: these tests run on one of their own.
    ASSERT_TRUE(x11_test::PrivateServer::start("1280x800x24") && gtk_test::start_gtk()) << "Xvfb did not start";
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"hot_key_focus_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    shell::AppBuilder builder(platform);
    hot_keys = std::make_shared<shell::gtk::X11GlobalShortcuts>(
        [this](const shell::App&, const shell::HotKey&, shell::HotKeyState state) {
          if (state == shell::HotKeyState::pressed) {
            ++presses;
            if (on_press) on_press();
          } else {
            ++releases;
          }
        });
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    auto built = builder.build(x11_test::context_with_second_window("test.shell.hot_key_focus", "other"));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = std::dynamic_pointer_cast<WebWindow>(app->window("panel"));
    other_window = std::dynamic_pointer_cast<WebWindow>(app->window("other"));
    ASSERT_TRUE(panel && other_window);

    auto hot_key = hot_keys->parse("Control+Alt+Shift+F8");
    ASSERT_TRUE(hot_key);
    ASSERT_TRUE(hot_keys->register_key(*hot_key));

    window = panel->native_window().value();
    objc::object_set_class(window, x11_test::key_panel_class());
    delegate = objc::create_instance(x11_test::ResignCounter::delegate_class());
    objc::msg(window, "setDelegate:", delegate);
    objc::Strong content = objc::msg<objc::Strong>(window, "contentView");
    web_view = objc::msg<std::vector<objc::Strong>>(content.get(), "subviews").at(0);
    focus_out_handler = g_signal_connect(panel->gtk_window(), "focus-out-event",
                                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                                           ++*static_cast<int*>(count);
                                           return FALSE;
                                         }),
                                         &gtk_focus_outs);
    x11_test::ResignCounter::count() = 0;
  }

  void TearDown() override {
    if (focus_out_handler) g_signal_handler_disconnect(panel->gtk_window(), focus_out_handler);
  }

  // Shows the panel as the app does: the page takes the keyboard, the panel becomes key.
  void show_key_panel() {
    objc::msg(window, "makeFirstResponder:", web_view);
    objc::msg(window, "makeKeyAndOrderFront:", nullptr);
  }

  void wait_until_key() {
    ASSERT_TRUE(gtk_test::pump_until([&] { return objc::msg<bool>(window, "isKeyWindow"); }, 10s));
    ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_has_focus(GTK_WIDGET(panel->web_view())); }, 5s));
    gtk_test::settle();
    x11_test::ResignCounter::count() = 0;
    gtk_focus_outs = 0;
  }

  // The hot key goes down and stays down until release_hot_key.
  void hold_hot_key() {
    ASSERT_EQ(std::system("xdotool keydown ctrl+alt+shift+F8"), 0);
    ASSERT_TRUE(gtk_test::pump_until([&] { return presses == 1; }, 5s));
    gtk_test::settle();
  }

  void release_hot_key() {
    ASSERT_EQ(std::system("xdotool keyup F8 ctrl+alt+shift"), 0);
    ASSERT_TRUE(gtk_test::pump_until([&] { return releases == 1; }, 5s));
    gtk_test::settle();
  }

  bool has_input_focus(const std::shared_ptr<WebWindow>& which) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(which->gtk_window()));
    Display* display = GDK_WINDOW_XDISPLAY(native);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == GDK_WINDOW_XID(native);
  }

  bool is_key() { return objc::msg<bool>(window, "isKeyWindow"); }

  // Destroyed after the app, which may still run the hot key handler while it goes.
  int presses = 0, releases = 0;
  std::function<void()> on_press;
  int gtk_focus_outs = 0;

  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::shared_ptr<shell::gtk::X11GlobalShortcuts> hot_keys;
  std::optional<shell::App> app;
  std::shared_ptr<WebWindow> panel, other_window;
  objc::Id window = nullptr;
  objc::Strong delegate, web_view;
  gulong focus_out_handler = 0;
};

TEST_F(HotKeyFocus, AHotKeyLeavesTheKeyPanelKeyAndThePageFocused) {
  show_key_panel();
  wait_until_key();

  hold_hot_key();
  EXPECT_TRUE(has_input_focus(panel)) << "the server's input focus stays on the panel";
  EXPECT_EQ(x11_test::ResignCounter::count(), 0) << "while held";
  EXPECT_TRUE(is_key());
  release_hot_key();

  EXPECT_EQ(x11_test::ResignCounter::count(), 0);
  EXPECT_TRUE(is_key());
  EXPECT_EQ(gtk_focus_outs, 0) << "the page saw no blur";
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(panel->web_view())));
  EXPECT_TRUE(gtk_window_is_active(panel->gtk_window()));

  // Once more, as the same toggle key pressed twice.
  presses = releases = 0;
  hold_hot_key();
  release_hot_key();
  EXPECT_EQ(x11_test::ResignCounter::count(), 0);
  EXPECT_TRUE(is_key());
}

TEST_F(HotKeyFocus, AnotherWindowTakingTheFocusStillResignsKeyOnce) {
  show_key_panel();
  wait_until_key();
  other_window->present();
  ASSERT_TRUE(gtk_test::pump_until([&] { return x11_test::ResignCounter::count() > 0; }, 10s));
  gtk_test::settle();
  EXPECT_EQ(x11_test::ResignCounter::count(), 1);
  EXPECT_FALSE(is_key());
  EXPECT_TRUE(other_window->has_focus());
}

// The focus moved by the hot key's own handler reaches the windows while the key is still down,
// not only once it is up.
TEST_F(HotKeyFocus, AFocusMoveWhileTheKeyIsHeldCounts) {
  struct Case {
    const char* name;
    bool panel_key_before;
    bool panel_key_after;
    int resigns;
  };
  const Case cases[] = {
      {"another window takes the focus from the key panel", true, false, 1},
      {"the hidden panel is shown and made key", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presses = releases = 0;
    if (c.panel_key_before) {
      show_key_panel();
      wait_until_key();
      on_press = [&] { other_window->present(); };
    } else {
      objc::msg(window, "orderOut:", nullptr);
      other_window->present();
      ASSERT_TRUE(gtk_test::pump_until([&] { return other_window->has_focus() && !panel->is_visible(); }, 10s));
      x11_test::ResignCounter::count() = 0;
      on_press = [&] { show_key_panel(); };
    }
    hold_hot_key();
    EXPECT_EQ(is_key(), c.panel_key_after) << "while held";
    EXPECT_EQ(x11_test::ResignCounter::count(), c.resigns) << "while held";
    release_hot_key();
    EXPECT_EQ(is_key(), c.panel_key_after);
    EXPECT_EQ(other_window->has_focus(), !c.panel_key_after);
    EXPECT_EQ(x11_test::ResignCounter::count(), c.resigns);
  }
}

}  // namespace
