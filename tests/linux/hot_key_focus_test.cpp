// Key status of the panel while a hot key is held: the hot key's grab on the root window makes
// X report the focus as moved to the grab window and back, which must not count as a loss, while
// a real move of the focus, with or without the key held, still does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/linux/global_shortcuts.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/web_window.h"
#include "shell/objc/appkit.h"
#include "tests/linux/gtk_test_support.h"

namespace {

using namespace std::chrono_literals;
using shell::gtk::WebWindow;

// The focus and the keyboard are the X server's, and the other window tests running at the
// same time move the one and press the other. These tests run on a server of their own, which
// ends with the test process. Its display number, or nothing when it did not start.
std::optional<std::string> start_private_server() {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    fcntl(pipe_ends[1], F_SETFD, 0);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    std::string ready_fd = std::to_string(pipe_ends[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", ready_fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  pollfd ready{pipe_ends[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 10000) == 1 && read(pipe_ends[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_ends[0]);
  if (number.empty() || c != '\n') return std::nullopt;
  return ":" + number;
}

// Before GTK opens the display, once per process.
bool on_private_server() {
  static const bool started = [] {
    if (!gtk_test::display_available()) return false;
    std::optional<std::string> display = start_private_server();
    if (!display) return false;
    setenv("DISPLAY", display->c_str(), 1);
    return gtk_test::start_gtk();
  }();
  return started;
}

// A window class that may become key, as the app's panel class does.
objc::Class* key_panel_class() {
  static objc::Class* cls = [] {
    objc::Class* made = objc::allocate_class_pair(objc::get_class("NSPanel"), "HotKeyTestPanel");
    made->add_method("canBecomeKeyWindow", [](objc::Id, objc::Sel, objc::Args) -> objc::Value { return true; });
    objc::register_class_pair(made);
    return made;
  }();
  return cls;
}

struct ResignCounter {
  static objc::Class* delegate_class() {
    static objc::Class* cls = [] {
      objc::Class* made = objc::allocate_class_pair(objc::get_class("NSObject"), "HotKeyTestResignCounter");
      made->add_protocol(objc::get_protocol("NSWindowDelegate"));
      made->add_method("windowDidResignKey:", [](objc::Id, objc::Sel, objc::Args) -> objc::Value {
        ++count();
        return {};
      });
      objc::register_class_pair(made);
      return made;
    }();
    return cls;
  }
  static int& count() {
    static int resigns = 0;
    return resigns;
  }
};

class HotKeyFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    ASSERT_TRUE(on_private_server()) << "Xvfb did not start";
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
    shell::AppContext context = quorvel::build_app_context(gtk_test::FixturePages::assets());
    context.package.identifier = "test.shell.hot_key_focus";
    shell::WindowConfig other;
    other.label = "other";
    other.visible = false;
    context.windows.push_back(other);
    auto built = builder.build(std::move(context));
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
    objc::object_set_class(window, key_panel_class());
    delegate = objc::create_instance(ResignCounter::delegate_class());
    objc::msg(window, "setDelegate:", delegate);
    objc::Strong content = objc::msg<objc::Strong>(window, "contentView");
    web_view = objc::msg<std::vector<objc::Strong>>(content.get(), "subviews").at(0);
    focus_out_handler = g_signal_connect(panel->gtk_window(), "focus-out-event",
                                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                                           ++*static_cast<int*>(count);
                                           return FALSE;
                                         }),
                                         &gtk_focus_outs);
    ResignCounter::count() = 0;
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
    ResignCounter::count() = 0;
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
  EXPECT_EQ(ResignCounter::count(), 0) << "while held";
  EXPECT_TRUE(is_key());
  release_hot_key();

  EXPECT_EQ(ResignCounter::count(), 0);
  EXPECT_TRUE(is_key());
  EXPECT_EQ(gtk_focus_outs, 0) << "the page saw no blur";
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(panel->web_view())));
  EXPECT_TRUE(gtk_window_is_active(panel->gtk_window()));

  // Once more, as the same toggle key pressed twice.
  presses = releases = 0;
  hold_hot_key();
  release_hot_key();
  EXPECT_EQ(ResignCounter::count(), 0);
  EXPECT_TRUE(is_key());
}

TEST_F(HotKeyFocus, AnotherWindowTakingTheFocusStillResignsKeyOnce) {
  show_key_panel();
  wait_until_key();
  other_window->present();
  ASSERT_TRUE(gtk_test::pump_until([&] { return ResignCounter::count() > 0; }, 10s));
  gtk_test::settle();
  EXPECT_EQ(ResignCounter::count(), 1);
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
      ResignCounter::count() = 0;
      on_press = [&] { show_key_panel(); };
    }
    hold_hot_key();
    EXPECT_EQ(is_key(), c.panel_key_after) << "while held";
    EXPECT_EQ(ResignCounter::count(), c.resigns) << "while held";
    release_hot_key();
    EXPECT_EQ(is_key(), c.panel_key_after);
    EXPECT_EQ(other_window->has_focus(), !c.panel_key_after);
    EXPECT_EQ(ResignCounter::count(), c.resigns);
  }
}

}  // namespace
