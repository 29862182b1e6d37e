// The app's floating panel on a real X display: set up by the app's own panel code, shown,
// hidden when it loses focus and resized by the page, checked on the X11 window itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/core/plugins.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/status_item.h"
#include "shell/linux/web_window.h"
#include "src/lib/commands.h"
#include "src/panel/panel_window.h"
#include "tests/linux/gtk_test_support.h"
#include "tests/linux/x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using shell::gtk::WebWindow;
using Clock = std::chrono::steady_clock;

// What the X server knows about a toplevel, asked of the server itself (physical pixels).
struct XState {
  bool viewable = false;
  int x = 0, y = 0;  // of the window's origin on the root window
  int width = 0, height = 0;
};

Display* x_display(GtkWindow* window) {
  return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
}

XState x_state(GtkWindow* window) {
  XState state;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) return state;
  Display* display = x_display(window);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, GDK_WINDOW_XID(native), &attributes)) return state;
  state.viewable = attributes.map_state == IsViewable;
  state.width = attributes.width;
  state.height = attributes.height;
  ::Window child;
  XTranslateCoordinates(display, GDK_WINDOW_XID(native), attributes.root, 0, 0, &state.x, &state.y, &child);
  return state;
}

class RealPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    // The keyboard focus is the X server's: this process checks it on one of its own.
    ASSERT_TRUE(x11_test::PrivateServer::start("1920x1080x24")) << "Xvfb did not start";
    ASSERT_TRUE(gtk_test::start_gtk());
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"panel_window_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    platform->set_tray_maker(shell::gtk::create_status_item);
    panels = std::make_shared<shell::NativePanelManager>();
    shell::AppBuilder builder(platform);
    builder.plugin(panels);
    // The page's own commands (resize_panel, hide_panel) as the app answers them.
    builder.invoke_handler(quorvel::dispatch_command);
    builder.setup(quorvel::setup_panel);
    auto built = builder.build(x11_test::context_with_second_window("test.shell.panel", "other"));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = std::dynamic_pointer_cast<WebWindow>(app->window("panel"));
    other_window = std::dynamic_pointer_cast<WebWindow>(app->window("other"));
    ASSERT_TRUE(panel && other_window);
    ASSERT_TRUE(quorvel::get_panel(*app)) << "the setup step registered the panel";
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
    for (const char* event : {"panel-shown", "panel-hidden", "panel-closing"})
      ASSERT_EQ(run(std::string("return await window.listenFor('") + event + "');"), R"("listening")") << event;
  }

  // The registered panel holds the app handle: let it go so that the app is freed.
  void TearDown() override {
    if (panels) panels->remove("panel");
  }

  std::string run(const std::string& body) {
    auto outcome = gtk_test::run_script(panel->web_view(), body);
    return outcome.ok ? outcome.json : "exception: " + outcome.error;
  }

  // The names of the events the page heard since the last look.
  std::vector<std::string> heard() {
    auto names = nlohmann::json::parse(run("const names = window.heard.map(e => e[0]); window.heard = []; return names;"));
    return names.get<std::vector<std::string>>();
  }

  GtkWindow* gtk_panel() const { return panel->gtk_window(); }
  XState x_panel() const { return x_state(gtk_panel()); }

  shell::Monitor monitor() {
    auto current = panel->current_monitor();
    EXPECT_TRUE(current && *current);
    return current && *current ? **current : shell::Monitor{};
  }

  int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk_panel())); }

  void show_and_wait_for_focus() {
    quorvel::show_panel(*app);
    ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable && panel->has_focus(); }, 10s));
  }

  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::shared_ptr<shell::NativePanelManager> panels;
  std::optional<shell::App> app;
  std::shared_ptr<WebWindow> panel, other_window;
};

TEST_F(RealPanel, ShowsAboveOtherWindowsWithoutTaskbarEntryAtTheWorkAreasTopRight) {
  EXPECT_FALSE(x_panel().viewable) << "the panel starts hidden";
  show_and_wait_for_focus();
  gtk_test::settle();
  auto state = x11_test::atom_list_property(gtk_panel(), "_NET_WM_STATE");
  for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY"})
    EXPECT_TRUE(state.contains(flag)) << flag;
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(panel->web_view()))) << "keyboard input goes to the page";

  // No status item: the panel's top-right corner on the work area's.
  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  ASSERT_TRUE(gtk_test::pump_until([&] {
    XState now = x_panel();
    return now.x == area.x + static_cast<int>(area.width) - now.width && now.y == area.y;
  }, 5s)) << "at " << x_panel().x << "," << x_panel().y << " in a work area " << area.x << "," << area.y << " "
          << area.width << " wide";
  EXPECT_EQ(x_panel().width, 480 * scale());
  EXPECT_EQ(x_panel().height, 320 * scale());
  EXPECT_EQ(heard(), std::vector<std::string>{"panel-shown"});
}

TEST_F(RealPanel, TogglesOpenAndShut) {
  quorvel::toggle_panel(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable; }, 10s)) << "the first toggle shows";
  // Past a double click's second activation.
  gtk_test::settle(350ms);
  quorvel::toggle_panel(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 10s));
  EXPECT_FALSE(quorvel::get_panel(*app)->is_visible());
  EXPECT_TRUE(app->state<quorvel::PanelState>().moments.lock()->hidden_at.has_value());
  EXPECT_EQ(heard(), (std::vector<std::string>{"panel-shown", "panel-hidden"}));
}

TEST_F(RealPanel, HidesAQuarterSecondAfterAnotherWindowTakesTheFocus) {
  show_and_wait_for_focus();
  ASSERT_EQ(heard(), std::vector<std::string>{"panel-shown"});

  Clock::time_point before_focus_moved = Clock::now();
  other_window->present();
  ASSERT_TRUE(gtk_test::pump_until([&] { return !panel->has_focus(); }, 10s));
  EXPECT_TRUE(x_panel().viewable) << "still shown right after the focus went";

  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  EXPECT_GE(Clock::now() - before_focus_moved, 250ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk_panel())));
  EXPECT_EQ(heard(), (std::vector<std::string>{"panel-closing", "panel-hidden"}));
}

TEST_F(RealPanel, APageThatHidesItselfFirstLeavesTheDelayedHideNothingToDo) {
  show_and_wait_for_focus();
  other_window->present();
  ASSERT_TRUE(gtk_test::pump_until([&] { return !panel->has_focus(); }, 10s));
  // As the page does after its fade.
  EXPECT_EQ(run("return await window.__shell.invoke('hide_panel');"), "null");
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  // Past the delayed hide, which finds the panel hidden and sends nothing.
  gtk_test::settle(400ms);
  EXPECT_EQ(heard(), (std::vector<std::string>{"panel-shown", "panel-closing", "panel-hidden"}));
}

TEST_F(RealPanel, ThePageResizesItWithinTheLimitsAndItStaysInTheWorkArea) {
  show_and_wait_for_focus();
  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  struct Case {
    const char* size;
    int width, height;  // logical points
  };
  const Case cases[] = {
      {"{width: 100, height: 5000}", 320, 1200},
      {"{width: 900, height: 50}", 800, 120},
      {"{width: 544, height: 600}", 544, 600},
      {"{width: 480, height: 320}", 480, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("return await window.__shell.invoke('resize_panel', ") + c.size + ");"), "null") << c.size;
    bool placed = gtk_test::pump_until([&] {
      XState now = x_panel();
      return now.width == c.width * scale() && now.height == c.height * scale() &&
             now.x == area.x + static_cast<int>(area.width) - now.width && now.y == area.y;
    }, 5s);
    XState now = x_panel();
    EXPECT_TRUE(placed) << c.size << ": " << now.width << "x" << now.height << " at " << now.x << "," << now.y;
  }

  // A hidden panel takes the new size too, and shows with it in place.
  quorvel::hide_panel_window(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  quorvel::apply_panel_size(*app, 600, 400);
  quorvel::show_panel(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] {
    XState now = x_panel();
    return now.viewable && now.width == 600 * scale() && now.height == 400 * scale() &&
           now.x == area.x + static_cast<int>(area.width) - now.width && now.y == area.y;
  }, 5s)) << x_panel().width << "x" << x_panel().height << " at " << x_panel().x << "," << x_panel().y;
}

// The status item's point as the desktop's panel reports it with Activate.
TEST_F(RealPanel, HangsUnderTheStatusItemsPointInsideTheWorkArea) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  shell::TrayIconConfig config;
  config.id = "quorvel";
  config.tooltip = "Quorvel";
  auto tray = app->create_tray(std::move(config));
  ASSERT_TRUE(tray) << tray.error();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);

  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  const int width = 480 * scale();
  const int right = area.x + static_cast<int>(area.width);
  struct Case {
    int x, y;  // physical pixels, as hosts report them
    int panel_x, panel_y;
  };
  const Case cases[] = {
      {area.x + 1000, area.y + 30, area.x + 1000 - width / 2, area.y + 30},
      {right - 10, area.y + 24, right - width, area.y + 24},
      {area.x + 5, area.y + 40, area.x, area.y + 40},
      {area.x + 1000, area.y - 20, area.x + 1000 - width / 2, area.y},
  };
  for (const auto& c : cases) {
    bool answered = false;
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", c.x, c.y), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer flag) {
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (reply) g_variant_unref(reply);
                             *static_cast<bool*>(flag) = true;
                           },
                           &answered);
    ASSERT_TRUE(gtk_test::pump_until([&] { return answered; }, 10s));
    quorvel::show_panel(*app);
    bool placed = gtk_test::pump_until([&] {
      XState now = x_panel();
      return now.viewable && now.x == c.panel_x && now.y == c.panel_y;
    }, 5s);
    XState now = x_panel();
    EXPECT_TRUE(placed) << "clicked at " << c.x << "," << c.y << ": panel at " << now.x << "," << now.y;
  }
  g_object_unref(bus);
}

}  // namespace
