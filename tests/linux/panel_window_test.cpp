// The app's floating panel on a real X display: set up by the app's own panel code, shown,
// hidden when it loses focus and resized by the page, checked on the X11 window itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <X11/extensions/shape.h>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/core/plugins.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/linux/status_item/status_item.h"
#include "shell/linux/web_page/web_view_settings.h"
#include "src/app/commands.h"
#include "src/panel/panel_window.h"
#include "src/tray/tray.h"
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

// The lowest row of a toplevel that shows: a window manager's frame clips the window in it.
int visible_bottom(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
  int bottom = std::numeric_limits<int>::max();
  for (::Window at = GDK_WINDOW_XID(native), root = 0, parent = 0; at && at != root; at = parent) {
    XWindowAttributes attributes;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XGetWindowAttributes(display, at, &attributes) || !XQueryTree(display, at, &root, &parent, &children, &count))
      break;
    if (children) XFree(children);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(display, at, root, 0, 0, &x, &y, &child);
    bottom = std::min(bottom, y + attributes.height);
  }
  return bottom;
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

// A shape of a toplevel as the X server holds it (physical pixels, from the window's origin);
// a window without one has its whole rectangle.
struct XShape {
  std::vector<XRectangle> rectangles;
  bool covers(int x, int y) const {
    return std::any_of(rectangles.begin(), rectangles.end(), [&](const XRectangle& r) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
  }
  long area() const {
    long sum = 0;
    for (const XRectangle& r : rectangles) sum += long{r.width} * r.height;
    return sum;
  }
};

XShape x_shape(GtkWindow* window, int kind) {
  XShape shape;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) return shape;
  int count = 0, ordering = 0;
  XRectangle* rectangles =
      XShapeGetRectangles(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), kind, &count, &ordering);
  if (rectangles) {
    shape.rectangles.assign(rectangles, rectangles + count);
    XFree(rectangles);
  }
  return shape;
}

// Another X client's window, below the panel, that paints one colour and counts the presses it
// gets.
class Backdrop {
 public:
  static constexpr unsigned long kColour = 0x20c040;  // 24-bit RGB

  Backdrop(int x, int y, int width, int height, unsigned long colour = kColour) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = colour;
    attributes.event_mask = ButtonPressMask | ExposureMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    // Where it says, also under a window manager.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(display_, window_, &hints);
    // No frame: the window manager's title bar would cover the panel's margin.
    struct {
      unsigned long flags = 2, functions = 0, decorations = 0;
      long input_mode = 0;
      unsigned long status = 0;
    } motif;
    Atom motif_hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, window_, motif_hints, motif_hints, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&motif), 5);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Backdrop() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  // As a program raises its own window, when a message comes in.
  void raise() {
    XRaiseWindow(display_, window_);
    XSync(display_, False);
  }
  bool focused() const {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }
  int presses() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  ::Window window_ = 0;
  int presses_ = 0;
};

// The user's mouse, as the X server sees it.
void click_at(int x, int y) {
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str()), 0);
}

// The screen's pixels (RGB) in a rectangle, as they are shown.
struct Screenshot {
  GdkPixbuf* pixels = nullptr;
  Screenshot(int x, int y, int width, int height)
      : pixels(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height)) {}
  ~Screenshot() {
    if (pixels) g_object_unref(pixels);
  }
  unsigned long at(int x, int y) const {
    const guchar* p = gdk_pixbuf_read_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
                      x * gdk_pixbuf_get_n_channels(pixels);
    return (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2];
  }
  // Kept under the build folder, for a look.
  void save(const std::string& name) const {
    if (!pixels) return;
    std::error_code ignored;
    std::filesystem::create_directories(QUORVEL_SCREENSHOTS, ignored);
    std::string path = std::string(QUORVEL_SCREENSHOTS) + "/" + name + ".png";
    gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  }
};

// The desktop the run asked for, for the names of the pictures: "bare", "openbox",
// "openbox-xcompmgr".
std::string desktop_name() {
  std::string name = x11_test::PrivateServer::desktop();
  std::replace(name.begin(), name.end(), '+', '-');
  return name.empty() ? "bare" : name;
}

// The app's panel, set up by the app's own panel code, on an X server of the process's own.
class PanelOnX : public ::testing::Test {
 protected:
  // The page's commands go to `commands`; the app's own answer resize_panel and hide_panel.
  void start(shell::AppContext context, shell::AppBuilder::InvokeHandler commands = quorvel::dispatch_command) {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    // The keyboard focus is the X server's: this process checks it on one of its own.
    // Two monitors: 1920x1080 and, to its right, 1280x1024.
    ASSERT_TRUE(x11_test::PrivateServer::start({"1920x1080x24", "1280x1024x24"})) << "the X server did not start";
    ASSERT_TRUE(gtk_test::start_gtk());
    // WebKit paints as in the app: without compositing where no GPU draws.
    const bool gpu = shell::gtk::has_gpu(shell::gtk::gpu_probe_of_this_system());
    (void)shell::gtk::paint_without_compositing_unless_gpu(gpu);
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"panel_window_test"},
                                                           shell::gtk::LinuxOptions{.unique = false, .gpu = gpu});
    platform->set_tray_maker(shell::gtk::create_status_item);
    panels = std::make_shared<shell::NativePanelManager>();
    shell::AppBuilder builder(platform);
    builder.plugin(panels);
    builder.invoke_handler(std::move(commands));
    builder.setup(quorvel::setup_panel);
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = std::dynamic_pointer_cast<WebWindow>(app->window("panel"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(quorvel::get_panel(*app)) << "the setup step registered the panel";
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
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

  // The status item on the session bus, its clicks handled as the app handles them (or not).
  void add_status_item(std::function<void(const shell::App&, const shell::TrayIconEvent&)> on_click) {
    shell::TrayIconConfig config;
    config.id = "quorvel";
    config.tooltip = "Quorvel";
    config.on_icon_event = std::move(on_click);
    auto tray = app->create_tray(std::move(config));
    ASSERT_TRUE(tray) << tray.error();
  }

  // The host's Activate at a point, as a desktop panel sends it for a click on the item (or
  // SecondaryActivate, for a middle click).
  void activate(int x, int y, const char* method = "Activate") {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    bool answered = false;
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer flag) {
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (reply) g_variant_unref(reply);
                             *static_cast<bool*>(flag) = true;
                           },
                           &answered);
    ASSERT_TRUE(gtk_test::pump_until([&] { return answered; }, 10s));
    g_object_unref(bus);
  }

  GtkWindow* gtk_panel() const { return panel->gtk_window(); }
  XState x_panel() const { return x_state(gtk_panel()); }

  shell::Monitor monitor() {
    auto current = panel->current_monitor();
    EXPECT_TRUE(current && *current);
    return current && *current ? **current : shell::Monitor{};
  }

  int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk_panel())); }

  // Marked sticky, or given every desktop (openbox does only that).
  bool on_every_desktop() const {
    return x11_test::atom_list_property(gtk_panel(), "_NET_WM_STATE").contains("_NET_WM_STATE_STICKY") ||
           x11_test::cardinal_property(gtk_panel(), "_NET_WM_DESKTOP") == 0xFFFFFFFFul;
  }

  void show_and_wait_for_focus() {
    quorvel::show_panel(*app);
    ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable && panel->has_focus(); }, 10s));
  }

  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::shared_ptr<shell::NativePanelManager> panels;
  std::optional<shell::App> app;
  std::shared_ptr<WebWindow> panel;
};

// A fixture page that records the events it hears, and a second window that can take the focus.
class RealPanel : public PanelOnX {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(x11_test::context_with_second_window("test.shell.panel", "other")));
    if (IsSkipped()) return;
    other_window = std::dynamic_pointer_cast<WebWindow>(app->window("other"));
    ASSERT_TRUE(other_window);
    ASSERT_TRUE(gtk_test::fixture_page_ready(panel->web_view()));
    for (const char* event : {"panel-shown", "panel-hidden", "panel-closing"})
      ASSERT_EQ(run(std::string("return await window.listenFor('") + event + "');"), R"("listening")") << event;
  }

  std::shared_ptr<WebWindow> other_window;
};

TEST_F(RealPanel, ShowsAboveOtherWindowsWithoutTaskbarEntryAtTheWorkAreasTopRight) {
  EXPECT_FALSE(x_panel().viewable) << "the panel starts hidden";
  show_and_wait_for_focus();
  gtk_test::settle();
  auto state = x11_test::atom_list_property(gtk_panel(), "_NET_WM_STATE");
  for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}) EXPECT_TRUE(state.contains(flag)) << flag;
  EXPECT_TRUE(on_every_desktop());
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

  // Still on every desktop and above other windows when shown again.
  quorvel::hide_panel_window(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  gtk_test::settle();
  show_and_wait_for_focus();
  EXPECT_TRUE(gtk_test::pump_until([&] { return on_every_desktop(); }, 5s));
  EXPECT_TRUE(x11_test::atom_list_property(gtk_panel(), "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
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

// The status item's point as the desktop's panel reports it with Activate, on a bar at each
// edge of two monitors whose work areas are the whole monitors (no window manager keeps room):
// the monitor that holds the point gives the work area.
TEST_F(RealPanel, StandsAgainstTheEdgeOfTheStatusItemsPointInsideTheWorkArea) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  ASSERT_NO_FATAL_FAILURE(add_status_item(nullptr));

  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  const int width = 480 * scale(), height = 320 * scale();
  const int right = area.x + static_cast<int>(area.width), bottom = area.y + static_cast<int>(area.height);
  struct Case {
    const char* edge;
    int x, y;  // physical pixels, as hosts report them
    int panel_x, panel_y;
  };
  std::vector<Case> cases = {
      {"top", area.x + 1000, area.y + 30, area.x + 1000 - width / 2, area.y + 30},
      {"top, right end", right - 10, area.y + 24, right - width, area.y + 24},
      {"top, left end", area.x + 5, area.y + 40, area.x, area.y + 40},
      {"above the work area", area.x + 1000, area.y - 20, area.x + 1000 - width / 2, area.y},
      {"bottom", area.x + 1000, bottom - 10, area.x + 1000 - width / 2, bottom - 10 - height},
      {"bottom, right end", right - 10, bottom - 12, right - width, bottom - 12 - height},
      {"left", area.x + 8, area.y + 500, area.x + 8, area.y + 500 - height / 2},
      {"right", right - 8, area.y + 500, right - 8 - width, area.y + 500 - height / 2},
  };
  if (x11_test::PrivateServer::monitors() > 1) {
    auto beside = panel->monitor_from_point(right + 10, area.y + 10);
    ASSERT_TRUE(beside && *beside) << "no second monitor to the right of the first";
    const shell::PhysicalRect second = (*beside)->work_area;
    ASSERT_EQ((*beside)->size.height, 1024u * scale());
    const int second_right = second.x + static_cast<int>(second.width);
    const int second_bottom = second.y + static_cast<int>(second.height);
    cases.insert(cases.end(), {
        {"bottom-right corner, by the second monitor", right - 10, bottom - 10, right - width, bottom - 10 - height},
        {"second monitor, top", second.x + 600, second.y + 10, second.x + 600 - width / 2, second.y + 10},
        // Its bottom is above the first one's.
        {"second monitor, bottom", second.x + 600, second_bottom - 10, second.x + 600 - width / 2,
         second_bottom - 10 - height},
        {"second monitor, bottom-right corner", second_right - 10, second_bottom - 10, second_right - width,
         second_bottom - 10 - height},
        {"second monitor, left edge by the first", second.x + 5, second.y + 500, second.x + 5,
         second.y + 500 - height / 2},
        {"second monitor, right edge", second_right - 5, second.y + 500, second_right - 5 - width,
         second.y + 500 - height / 2},
    });
  } else {
    std::cout << "One monitor only (a second one needs root, for Xorg's dummy driver)\n";
  }
  for (const auto& c : cases) {
    activate(c.x, c.y);
    quorvel::show_panel(*app);
    bool placed = gtk_test::pump_until([&] {
      XState now = x_panel();
      return now.viewable && now.x == c.panel_x && now.y == c.panel_y;
    }, 5s);
    XState now = x_panel();
    EXPECT_TRUE(placed) << c.edge << ": clicked at " << c.x << "," << c.y << ": panel at " << now.x << "," << now.y;
  }
}

// Above a status item at the bottom the panel's bottom edge stays on the item while the page
// grows and shrinks it, also as it is shown (the page tells its size on "panel-shown"): the new
// place and size arrive together, never the one before the other.
TEST_F(RealPanel, APageResizeAtABottomItemNeverCoversTheBar) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  ASSERT_NO_FATAL_FAILURE(add_status_item(nullptr));
  const shell::PhysicalRect area = monitor().work_area;
  const int item_y = area.y + static_cast<int>(area.height) - 30;
  activate(area.x + 900, item_y);
  show_and_wait_for_focus();
  struct Case {
    int height;
    bool as_shown;
  };
  for (const Case c : {Case{600, false}, Case{320, false}, Case{700, true}, Case{400, true}, Case{650, true}}) {
    const int height = c.height;
    SCOPED_TRACE(std::to_string(height) + (c.as_shown ? " as shown" : " while shown"));
    if (c.as_shown) {
      quorvel::hide_panel_window(*app);
      ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
      quorvel::show_panel(*app);
      ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable; }, 5s));
    }
    quorvel::apply_panel_size(*app, 480, height);
    int lowest = 0;
    bool placed = gtk_test::pump_until([&] {
      XState now = x_panel();
      lowest = std::max(lowest, visible_bottom(gtk_panel()));
      return now.height == height * scale() && now.y + now.height == item_y;
    }, 5s);
    gtk_test::settle(200ms);
    XState now = x_panel();
    lowest = std::max(lowest, visible_bottom(gtk_panel()));
    EXPECT_TRUE(placed) << now.width << "x" << now.height << " at " << now.x << "," << now.y;
    EXPECT_LE(lowest, item_y) << "the panel reached below the item's point";
  }
}

// Where a card is in its window, in physical pixels.
struct CardRows {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Whether the input shape, and without a compositor the window's own, hold the card's rows and
// not the margin's just above and below it; what is wrong goes to `wrong`.
bool shape_on_card(GtkWindow* window, const CardRows& card, std::string& wrong) {
  const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
  const int middle = (card.left + card.right) / 2;
  wrong.clear();
  for (int kind : {ShapeInput, ShapeBounding}) {
    if (kind == ShapeBounding && composited) continue;
    XShape shape = x_shape(window, kind);
    const char* name = kind == ShapeInput ? "input shape" : "bounding shape";
    for (int y : {card.top + 1, (card.top + card.bottom) / 2, card.bottom - 1})
      if (!shape.covers(middle, y)) wrong += std::string(name) + " misses card row " + std::to_string(y) + "; ";
    for (int y : {card.top - 3, card.bottom + 3})
      if (shape.covers(middle, y)) wrong += std::string(name) + " holds margin row " + std::to_string(y) + "; ";
  }
  return wrong.empty();
}

// The card that `selector` finds, once the window has kept its height for a while, the page is
// laid out in it and the shape holds the card (a shape follows a new height within a moment).
std::optional<CardRows> card_with_its_shape(WebKitWebView* view, GtkWindow* window, const std::string& selector) {
  std::optional<CardRows> card;
  std::string wrong = "the page was never laid out in a window of a steady height";
  int factor = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  bool held = gtk_test::pump_until([&] {
    int before = x_state(window).height;
    gtk_test::settle(200ms);
    auto box = nlohmann::json::parse(gtk_test::run_script(view, "const box = document.querySelector('" + selector +
                                                                    "').getBoundingClientRect();"
                                                                    "return [box.left, box.top, box.right, box.bottom, innerHeight];")
                                         .json);
    int height = x_state(window).height;
    if (height != before || box[4].get<double>() * factor != height) return false;
    auto at = [&](int i) { return static_cast<int>(std::lround(box[i].get<double>() * factor)); };
    card = CardRows{at(0), at(1), at(2), at(3)};
    return shape_on_card(window, *card, wrong);
  }, 15s);
  EXPECT_TRUE(held) << wrong << (card ? "the card at rows " + std::to_string(card->top) + " to " +
                                            std::to_string(card->bottom) + " of " + std::to_string(x_state(window).height)
                                      : "");
  return held ? card : std::nullopt;
}

// Areas no page of ours draws, as a page could send them: each is cut to the window before its
// shape is built, and the shape's requests stay within what X takes at any scale (an X error
// that reached GDK would end this process). The page's call is answered and the shape set each
// time.
TEST_F(RealPanel, HostileDrawnAreasLeaveItAnsweringWithAShapeBoundedByTheWindow) {
  show_and_wait_for_focus();
  const int factor = scale(), width = 480 * factor, height = 320 * factor;
  ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().width == width && x_panel().height == height; }, 5s));
  auto repeated = [](int count, const std::string& area) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + area;
    return list + "]";
  };
  const std::string tall = "{x: 0, y: 0, width: 480, height: 65536, radius: 240}";
  struct Case {
    const char* name;
    std::string drawn;
    std::string answer;
    long area;  // of the input shape, physical pixels; -1: some, less than the window
  };
  const Case cases[] = {
      {"a circle of radius 1e9", "[{x: -1e9, y: -1e9, width: 2e9, height: 2e9, radius: 1e9}]", "null",
       long{width} * height},
      {"65,536 rows, rounded", repeated(1, tall), "null", -1},
      {"16 areas of 65,536 rows", repeated(16, tall), "null", -1},
      {"beyond 16 bits at scale 2", "[{x: 0, y: 0, width: 100, height: 10, radius: 0}, "
                                    "{x: 20000, y: 0, width: 100, height: 10, radius: 0}]",
       "null", 100L * 10 * factor * factor},
      {"65,536 wide", "[{x: 0, y: 0, width: 65536, height: 10, radius: 0}]", "null", long{width} * 10 * factor},
      // Refused alone: the shape stays as it was.
      {"17 areas", repeated(17, "{x: 0, y: 100, width: 9, height: 9, radius: 0}"),
       R"("invalid args `drawn` for command `resize_panel`: more than 16 areas")", long{width} * 10 * factor},
      {"nothing drawn", "[]", "null", 0},
  };
  const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string call = "return await window.__shell.invoke('resize_panel', {width: 480, height: 320, drawn: " +
                       c.drawn + "}).then(() => null, (error) => error);";
    EXPECT_EQ(run(call), c.answer);
    // Once the app has answered, the shape is the server's.
    XShape input = x_shape(gtk_panel(), ShapeInput);
    EXPECT_LE(input.rectangles.size(), 16u * (320 + 1));
    if (c.area >= 0) EXPECT_EQ(input.area(), c.area);
    else EXPECT_TRUE(input.area() > 0 && input.area() < long{width} * height) << input.area();
    XShape bounding = x_shape(gtk_panel(), ShapeBounding);
    if (composited) EXPECT_EQ(bounding.area(), long{width} * height) << "a compositor blends the margin";
    else EXPECT_EQ(bounding.area(), input.area()) << "without a compositor only what the page draws shows";
    EXPECT_EQ(run("return 1 + 1;"), "2") << "the page no longer answers";
  }
  EXPECT_TRUE(x_panel().viewable);
}

// At a status item at the bottom the card sits at the window's bottom edge, and the page tells
// its areas from that edge: they stay on the card whatever height the window gets, the 1200
// points a page asking 5000 gets, or less where a window manager keeps it on the screen.
TEST_F(RealPanel, DrawnAreasFromTheBottomStayOnTheCardOfAClampedHeight) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  ASSERT_NO_FATAL_FAILURE(add_status_item(nullptr));
  const shell::PhysicalRect area = monitor().work_area;
  activate(area.x + 900, area.y + static_cast<int>(area.height) - 30);
  show_and_wait_for_focus();
  ASSERT_EQ(run("document.body.style.margin = '0';"
                "const card = document.createElement('div');"
                "card.id = 'card';"
                "card.style.cssText = 'position:fixed;left:32px;bottom:8px;width:416px;height:200px;"
                "background:#2050d0;border-radius:16px';"
                "document.body.append(card);"
                "return await window.__shell.invoke('resize_panel', {width: 480, height: 5000, drawnFrom: 'bottom', "
                "drawn: [{x: 32, y: -208, width: 416, height: 200, radius: 16}]});"),
            "null");
  auto card = card_with_its_shape(panel->web_view(), gtk_panel(), "#card");
  ASSERT_TRUE(card);
  EXPECT_GT(x_panel().height, 320 * scale());
  EXPECT_LE(x_panel().height, 1200 * scale());
  EXPECT_EQ(card->bottom, x_panel().height - 8 * scale());
}

// A page that draws one rounded card inside a transparent margin and says so, as the app's page
// does; in logical points.
constexpr int kCardX = 32, kCardY = 8, kCardWidth = 416, kCardHeight = 200;

TEST_F(RealPanel, OnlyTheCardShowsAndTakesClicksTheMarginPassesThemToTheWindowBelow) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  const int factor = scale();
  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  const int panel_x = area.x + static_cast<int>(area.width) - 480 * factor, panel_y = area.y;
  Backdrop below(panel_x - 100, panel_y, 480 * factor + 100, 320 * factor + 100);
  ASSERT_TRUE(below.ready());
  ASSERT_EQ(run("document.body.style.margin = '0';"
                "const card = document.createElement('div');"
                "card.style.cssText = 'position:absolute;left:32px;top:8px;width:416px;height:200px;"
                "background:#2050d0;border-radius:16px;box-shadow:0 12px 32px rgba(0,0,0,.5)';"
                "document.body.append(card);"
                "return await window.__shell.invoke('resize_panel', {width: 480, height: 320, drawn: "
                "[{x: 32, y: 8, width: 416, height: 200, radius: 16}]});"),
            "null");
  show_and_wait_for_focus();
  heard();
  // Until the page has painted its card.
  ASSERT_TRUE(gtk_test::pump_until([&] {
    Screenshot centre(panel_x + (kCardX + kCardWidth / 2) * factor, panel_y + (kCardY + kCardHeight / 2) * factor, 1, 1);
    return centre.pixels && centre.at(0, 0) == 0x2050d0;
  }, 10s));
  gtk_test::settle(200ms);

  bool composited = gdk_screen_is_composited(gdk_screen_get_default());
  Screenshot shown(panel_x, panel_y, 480 * factor, 320 * factor);
  ASSERT_TRUE(shown.pixels);
  shown.save("fixture-card-" + desktop_name());
  int wrong = 0;
  for (int y = 0; y < 320 * factor; y += 2) {
    for (int x = 0; x < 480 * factor; x += 2) {
      // Two pixels off the card's edge either way.
      bool inside = x >= (kCardX + 2) * factor && x < (kCardX + kCardWidth - 2) * factor &&
                    y >= (kCardY + 16) * factor && y < (kCardY + kCardHeight - 16) * factor;
      bool outside = x < (kCardX - 2) * factor || x >= (kCardX + kCardWidth + 2) * factor ||
                     y < (kCardY - 2) * factor || y >= (kCardY + kCardHeight + 2) * factor;
      unsigned long pixel = shown.at(x, y);
      if (inside && pixel != 0x2050d0) ++wrong;
      // Without a compositor the window below shows as it is; with one the card's shadow may
      // darken it, but nothing is black.
      if (outside && (composited ? pixel == 0 : pixel != Backdrop::kColour)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels that are not the card inside it or the window below outside it";
  if (wrong) {
    for (int y = 0; y < 320 * factor; y += 40) {
      std::string row;
      for (int x = 0; x < 480 * factor; x += 20) {
        char cell[8];
        std::snprintf(cell, sizeof cell, "%06lx ", shown.at(x, y));
        row += cell;
      }
      std::fprintf(stderr, "%s\n", row.c_str());
    }
  }

  // A click on the card is the panel's; one on the margin goes to the window below, and takes
  // the panel away as any press outside it does.
  click_at(panel_x + (kCardX + 100) * factor, panel_y + (kCardY + 100) * factor);
  gtk_test::settle(400ms);
  EXPECT_TRUE(x_panel().viewable);
  EXPECT_EQ(below.presses(), 0);
  EXPECT_TRUE(heard().empty());
  click_at(panel_x + (kCardX + 100) * factor, panel_y + (kCardY + kCardHeight + 40) * factor);
  ASSERT_TRUE(gtk_test::pump_until([&] { return below.presses() == 1; }, 5s)) << "the window below got no click";
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  EXPECT_EQ(heard(), (std::vector<std::string>{"panel-closing", "panel-hidden"}));
}

// A user's desktop: another program's normal window where the panel shows, with the focus. The
// panel takes the focus and stays above that window, also when the window raises itself (a
// window manager keeps it in its layer; bare X has no layers); a click on the window hides the
// panel, and under a window manager the window has the focus then.
TEST_F(RealPanel, TakesTheFocusStaysAboveANormalWindowAndAClickOnThatWindowHidesIt) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  const bool managed = !x11_test::PrivateServer::desktop().empty();
  const int factor = scale();
  const shell::PhysicalRect area = monitor().work_area;
  const int panel_x = area.x + static_cast<int>(area.width) - 480 * factor, panel_y = area.y;
  Backdrop editor(panel_x - 300, panel_y, 480 * factor + 300, 320 * factor + 200);
  ASSERT_TRUE(editor.ready());
  if (managed) {
    ASSERT_TRUE(gtk_test::pump_until([&] { return editor.focused(); }, 5s)) << "a new window has the focus";
  }
  ASSERT_EQ(run("document.body.style.background = '#2050d0'; return 1;"), "1");

  show_and_wait_for_focus();
  EXPECT_FALSE(editor.focused());
  const int centre_x = panel_x + 240 * factor, centre_y = panel_y + 160 * factor;
  auto panel_on_top = [&] {
    Screenshot centre(centre_x, centre_y, 1, 1);
    return centre.pixels && centre.at(0, 0) == 0x2050d0;
  };
  ASSERT_TRUE(gtk_test::pump_until(panel_on_top, 10s))
      << "the panel is not shown above the window: " << std::hex << Screenshot(centre_x, centre_y, 1, 1).at(0, 0)
      << std::dec << " at " << centre_x << "," << centre_y << ", the panel at " << x_panel().x << "," << x_panel().y;
  // xfwm4 gives the focus to a window that raises itself (measured): the panel then goes, as
  // at any loss of key status, and is shown again for the click.
  if (managed && x11_test::PrivateServer::desktop() == "xfwm4") {
    editor.raise();
    ASSERT_TRUE(gtk_test::pump_until([&] { return editor.focused() && !x_panel().viewable; }, 5s));
    show_and_wait_for_focus();
    ASSERT_TRUE(gtk_test::pump_until(panel_on_top, 10s));
  } else if (managed) {
    editor.raise();
    gtk_test::settle(300ms);
    EXPECT_TRUE(panel_on_top()) << "the window that raised itself covers the panel";
    EXPECT_TRUE(x_panel().viewable && panel->has_focus());
  }

  heard();
  click_at(panel_x - 150, panel_y + 100);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s)) << "still shown after a click elsewhere";
  // On bare X after other tests in the same process, a late focus-out of a window of theirs
  // sometimes starts this panel's hide before the click (not seen with a process per test).
  auto events = heard();
  if (managed) EXPECT_EQ(events, (std::vector<std::string>{"panel-closing", "panel-hidden"}));
  else EXPECT_EQ(events.empty() ? "" : events.back(), "panel-hidden");
  EXPECT_EQ(editor.presses(), 1) << "the click reached the window";
  if (managed) {
    EXPECT_TRUE(gtk_test::pump_until([&] { return editor.focused(); }, 5s)) << "the focus went back";
  }
}

// A press that moves no focus: on the desktop, or on a desktop panel's status item. The second
// one toggles: the item's activation that follows it finds the panel going or gone and does not
// bring it back.
TEST_F(RealPanel, APressOutsideItHidesItAndAPressOnTheStatusItemStillToggles) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  ASSERT_NO_FATAL_FAILURE(add_status_item(quorvel::on_tray_icon_event));
  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  const int item_x = area.x + 1000, item_y = area.y + 10;

  activate(item_x, item_y);
  ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable && panel->has_focus(); }, 10s));
  gtk_test::settle(400ms);
  click_at(area.x + 100, area.y + static_cast<int>(area.height) - 100);  // the desktop
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  EXPECT_EQ(heard(), (std::vector<std::string>{"panel-shown", "panel-closing", "panel-hidden"}));

  gtk_test::settle(400ms);
  activate(item_x, item_y);
  ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable && panel->has_focus(); }, 10s));
  gtk_test::settle(400ms);
  heard();
  // The click on the item: its press reaches the panel first, then the host activates.
  click_at(item_x, item_y);
  activate(item_x, item_y);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  gtk_test::settle(600ms);
  EXPECT_FALSE(x_panel().viewable) << "shown again after the click that hid it";
  auto events = heard();
  EXPECT_EQ(events.back(), "panel-hidden");
  EXPECT_EQ(std::count(events.begin(), events.end(), "panel-shown"), 0);
}

TEST_F(RealPanel, ACloseRequestHidesItAsEveryHideDoes) {
  show_and_wait_for_focus();
  heard();
  // What a window manager sends for Alt+F4.
  Display* display = x_display(gtk_panel());
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk_panel())));
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, close.xclient.window, False, NoEventMask, &close);
  XFlush(display);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  EXPECT_EQ(heard(), std::vector<std::string>{"panel-hidden"});
  EXPECT_TRUE(app->state<quorvel::PanelState>().moments.lock()->hidden_at.has_value());
  EXPECT_TRUE(panel->alive()) << "hidden, not destroyed";
}

// The visible menu item with this label in an open popup menu of this process, as WebKit's
// edit menu is.
GtkWidget* open_menu_item(const char* label) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at && !found; at = at->next) {
    GtkWidget* window = GTK_WIDGET(at->data);
    if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(window)) continue;
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(window));
    if (!menu || !GTK_IS_MENU(menu)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* item = items; item && !found; item = item->next) {
      if (!GTK_IS_MENU_ITEM(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
      const char* mnemonic = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
      std::string text = mnemonic ? mnemonic : "";
      text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
      if (text == label) found = GTK_WIDGET(item->data);
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return found;
}

// WebKit's edit menu over a field is a popup window of the app's own: choosing Paste in it is
// no press outside the panel, which stays shown with the text pasted.
TEST_F(RealPanel, ChoosingPasteInTheEditMenuOfAFieldLeavesItShown) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  const int factor = scale();
  ASSERT_EQ(run("document.body.style.margin = '0';"
                "const field = document.createElement('input');"
                "field.id = 'field'; field.style.cssText = 'position:absolute;left:40px;top:40px;width:300px;height:32px';"
                "document.body.append(field); return 1;"),
            "1");
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted from the menu", -1);
  show_and_wait_for_focus();
  gtk_test::settle(300ms);
  heard();
  XState at = x_panel();
  const int field_x = at.x + 100 * factor, field_y = at.y + 56 * factor;
  click_at(field_x, field_y);
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(field_x) + " " + std::to_string(field_y) + " click 3").c_str()), 0);
  GtkWidget* paste = nullptr;
  ASSERT_TRUE(gtk_test::pump_until([&] { return (paste = open_menu_item("Paste")) != nullptr; }, 10s)) << "no edit menu";
  gtk_test::settle(200ms);
  int item_x = 0, item_y = 0;
  GtkAllocation box;
  gtk_widget_get_allocation(paste, &box);
  gdk_window_get_origin(gtk_widget_get_window(paste), &item_x, &item_y);
  click_at(item_x + (box.x + box.width / 2) * factor, item_y + (box.y + box.height / 2) * factor);
  ASSERT_TRUE(gtk_test::pump_until([&] { return run("return document.getElementById('field').value;") == R"("pasted from the menu")"; }, 5s))
      << "the paste did not happen: " << run("return document.getElementById('field').value;");
  // Past the delayed hide of a loss of key status.
  gtk_test::settle(600ms);
  EXPECT_TRUE(x_panel().viewable) << "the menu's press hid the panel";
  EXPECT_TRUE(heard().empty());
}

// Hosts that do not merge a double click send its two clicks as two activations about 80 ms
// apart; a middle click arrives as SecondaryActivate.
TEST_F(RealPanel, ADoubleClickOnTheStatusItemLeavesItShownAndTheMiddleClickToggles) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  ASSERT_NO_FATAL_FAILURE(add_status_item(quorvel::on_tray_icon_event));
  const int x = monitor().work_area.x + 1000, y = monitor().work_area.y + 10;
  struct Case {
    const char* name;
    const char* method;
    std::chrono::milliseconds apart;
    bool shown;
  };
  const Case cases[] = {
      {"double click", "Activate", 80ms, true},
      {"two clicks", "Activate", 400ms, false},
      {"two middle clicks", "SecondaryActivate", 400ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activate(x, y, c.method);
    gtk_test::settle(c.apart);
    activate(x, y, c.method);
    gtk_test::settle(600ms);
    EXPECT_EQ(x_panel().viewable, c.shown);
    if (c.shown) { EXPECT_TRUE(panel->has_focus()); }
    quorvel::hide_panel_window(*app);
    ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
    gtk_test::settle(400ms);
  }
}

// The app's own page in the panel, signed in with no timer running: the start form, with the
// picker's room kept, as a user first sees it. The panel's own commands are the app's; the
// configuration and the service are those of a user with nothing tracked yet.
class RealPage : public PanelOnX {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    shell::AppContext context = quorvel::build_app_context(quorvel_page_assets());
    context.package.identifier = "test.shell.panel_page";
    ASSERT_NO_FATAL_FAILURE(start(std::move(context), [](const shell::App& app, shell::Invoke& call) {
      if (call.command == "config") {
        call.reply.resolve(R"({"origin":"https://quorvel.test","version":"1.0.0"})");
      } else if (call.command == "api_request") {
        call.reply.resolve(nlohmann::json{{"status", 200}, {"body", service_reply(call.args_json)}}.dump());
      } else if (call.command == "preferences") {
        call.reply.resolve(R"({"openShortcut":"Control+Alt+K","toggleShortcut":"Control+Alt+S",)"
                           R"("launchAtLogin":false,"conflicts":[]})");
      } else if (call.command == "resize_panel" || call.command == "hide_panel") {
        return quorvel::dispatch_command(app, call);
      } else {
        call.reply.resolve("null");
      }
      return true;
    }));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(add_status_item(nullptr));
    ASSERT_TRUE(start_form_shows()) << "the start form did not show";
  }

  bool start_form_shows() {
    return gtk_test::pump_until([&] { return run("return !!document.querySelector('form[aria-label=\"Start a timer\"]')") == "true"; }, 15s);
  }

  // The service's timer: none (the start form), or one running for an hour.
  static inline bool running_timer = false;
  static std::string service_reply(const std::string& args_json) {
    auto args = nlohmann::json::parse(args_json);
    std::string path = args.value("path", "");
    path = path.substr(0, path.find('?'));
    if (path == "/api/auth/status") return R"({"user":{"id":"u1","email":"demo@quorvel.test"}})";
    if (path == "/api/settings") return R"({"timezone":"UTC","durationFormat":"HHMM"})";
    if (path == "/api/time-entries/timer") {
      if (!running_timer) return R"({"timer":null})";
      return R"({"timer":{"id":"e1","description":"Writing","projectId":null,"taskId":null,"project":null,"task":null,)"
             R"("startAt":"2026-01-01T00:00:00Z","elapsedSec":3600,"running":true,"externalLinks":[]}})";
    }
    if (path == "/api/time-entries") return R"({"items":[],"totals":{"durationSec":0}})";
    if (path == "/api/auth/providers") return R"({"oauth":[]})";
    return "[]";  // projects, tasks
  }

  // The card's top and bottom on the screen, once it has faded in where the panel stands.
  std::optional<std::pair<int, int>> card_on_screen() {
    std::optional<std::pair<int, int>> found;
    gtk_test::pump_until([&] {
      auto box = nlohmann::json::parse(run(
          "const card = document.querySelector('#app > div > div');"
          "const box = card.getBoundingClientRect();"
          "return getComputedStyle(card).opacity === '1' ? [box.top, box.bottom, innerHeight] : null;"));
      XState now = x_panel();
      // Until the window has the size the page asked for, and the page has laid out in it.
      if (!box.is_array() || !now.viewable || box[2].get<double>() * scale() != now.height) return false;
      auto seen = std::pair{now.y + static_cast<int>(std::lround(box[0].get<double>() * scale())),
                            now.y + static_cast<int>(std::lround(box[1].get<double>() * scale()))};
      // The same twice in a row: no resize or move is still on its way.
      bool settled = found == seen;
      found = seen;
      if (!settled) gtk_test::settle(100ms);
      return settled;
    }, 10s);
    return found;
  }

  // The card's rectangle in the page (logical points): 480 wide, centred across the window.
  static constexpr int kCardLeft = 32, kCardWidth = 480;

  // The panel on the screen, with the card's rows (from card_on_screen) and what around them
  // differs from the window below: the pixels more than 2 points outside the card's rectangle,
  // every other one, that are off `below` (or, given, the same pixel of `as_before`, a picture
  // of the panel) by more than `tolerance` in a channel. Also whether the card shows its surface
  // (white) inside.
  struct MarginCheck {
    int off = 0;
    bool card_shown = false;
  };
  MarginCheck check_margin(std::pair<int, int> card, unsigned long below, const Screenshot* as_before, int tolerance,
                           const std::string& picture = "") {
    XState now = x_panel();
    const int factor = scale();
    Screenshot shot(now.x, now.y, now.width, now.height);
    MarginCheck check;
    if (!shot.pixels) return {1, false};
    if (!picture.empty()) shot.save(picture + "-" + desktop_name());
    const int left = kCardLeft * factor, right = (kCardLeft + kCardWidth) * factor;
    const int top = card.first - now.y, bottom = card.second - now.y, edge = 2 * factor;
    auto channel = [](unsigned long pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xff); };
    for (int y = 0; y < now.height; y += 2) {
      for (int x = 0; x < now.width; x += 2) {
        if (x >= left - edge && x < right + edge && y >= top - edge && y < bottom + edge) continue;
        unsigned long pixel = shot.at(x, y), expected = as_before ? as_before->at(x, y) : below;
        for (int shift : {0, 8, 16})
          if (std::abs(channel(pixel, shift) - channel(expected, shift)) > tolerance) {
            ++check.off;
            break;
          }
      }
    }
    unsigned long inside = shot.at(left + 8 * factor, (top + bottom) / 2);
    check.card_shown = channel(inside, 0) >= 0xf0 && channel(inside, 8) >= 0xf0 && channel(inside, 16) >= 0xf0;
    return check;
  }
};

// The bar is a strip of another client along the screen's edge; the item's point is on it.
TEST_F(RealPage, TheCardSitsNextToTheBarAtATopAndAtABottomStatusItem) {
  shell::Monitor screen = monitor();
  const shell::PhysicalRect& area = screen.work_area;
  const int bottom = area.y + static_cast<int>(area.height), bar = 32 * scale(), margin = 8 * scale();
  constexpr unsigned long kDesktop = 0x5a6274, kBar = 0x1b1d22;
  Backdrop desktop(area.x, area.y, static_cast<int>(area.width), static_cast<int>(area.height), kDesktop);
  struct Case {
    const char* edge;
    int bar_y, item_y;
  };
  const Case cases[] = {
      {"top", area.y, area.y + bar},
      {"bottom", bottom - bar, bottom - bar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    Backdrop strip(area.x, c.bar_y, static_cast<int>(area.width), bar, kBar);
    activate(area.x + 1200, c.item_y);
    quorvel::show_panel(*app);
    auto card = card_on_screen();
    ASSERT_TRUE(card) << "the card did not show in a window of the page's size";
    if (std::string_view(c.edge) == "top") EXPECT_EQ(card->first, c.item_y + margin);
    else EXPECT_EQ(card->second, c.item_y - margin) << "the card's bottom, " << bottom - card->second << " above the screen's";
    XState now = x_panel();
    EXPECT_TRUE(c.bar_y >= now.y + now.height || c.bar_y + bar <= now.y) << "the panel covers the bar";

    gtk_test::settle(300ms);
    int top = std::min(now.y, c.bar_y) - 16, height = std::max(now.y + now.height, c.bar_y + bar) + 16 - top;
    top = std::max(top, 0);
    height = std::min(height, bottom - top);
    Screenshot shot(now.x - 16, top, now.width + 32, height);
    ASSERT_TRUE(shot.pixels);
    bool composited = gdk_screen_is_composited(gdk_screen_get_default());
    shot.save("real-panel-" + std::string(c.edge) + "-item-" + desktop_name());
    // Between the card and the bar only the desktop shows; without a compositor, exactly it.
    int gap_row = (std::string_view(c.edge) == "top" ? card->first - margin / 2 : card->second + margin / 2) - top;
    unsigned long between = shot.at(now.width / 2 + 16, gap_row);
    if (composited) EXPECT_NE(between, 0ul);
    else EXPECT_EQ(between, kDesktop) << std::hex << between;

    quorvel::hide_panel_window(*app);
    ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
    gtk_test::settle(400ms);
  }
}

// The real page's card at a bottom item, in a page taller than any panel: the native side gives
// the window at most 1200 points, or what a window manager leaves it, and the shape follows the
// card to the window's bottom edge.
TEST_F(RealPage, DrawnAreasStayOnTheCardOfATallPageAtABottomItem) {
  const shell::PhysicalRect area = monitor().work_area;
  activate(area.x + 1200, area.y + static_cast<int>(area.height) - 32 * scale());
  quorvel::show_panel(*app);
  ASSERT_TRUE(card_on_screen()) << "the card did not show";
  // Room above the card, as the page's root lays out its children.
  ASSERT_EQ(run("const room = document.createElement('div'); room.id = 'room'; room.style.height = '5000px';"
                "document.querySelector('#app > div').prepend(room); return 1;"),
            "1");
  // As it grew; grown more, the window already as high as it gets (nothing tells the page of a
  // new window height then); and shown again.
  for (const char* when : {"grown", "grown more", "shown again"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "grown more") {
      ASSERT_EQ(run("document.querySelector('#room').style.height = '5100px'; return 1;"), "1");
    } else if (std::string_view(when) == "shown again") {
      quorvel::hide_panel_window(*app);
      ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
      gtk_test::settle(400ms);
      quorvel::show_panel(*app);
      ASSERT_TRUE(gtk_test::pump_until([&] { return x_panel().viewable; }, 5s));
    }
    ASSERT_TRUE(card_with_its_shape(panel->web_view(), gtk_panel(), "#app > div > div:last-child"));
    EXPECT_GT(x_panel().height, 320 * scale());
    EXPECT_LE(x_panel().height, 1200 * scale());
  }
}

// A page that loads while the panel is shown (its web process ended and it was loaded again)
// lays its card out against the bar at a bottom item, as a show does.
TEST_F(RealPage, APageLoadedAgainWhileShownAtABottomItemKeepsTheCardNextToTheBar) {
  const shell::PhysicalRect area = monitor().work_area;
  const int bar = 32 * scale(), margin = 8 * scale();
  const int item_y = area.y + static_cast<int>(area.height) - bar;
  Backdrop strip(area.x, item_y, static_cast<int>(area.width), bar, 0x1b1d22);
  activate(area.x + 1200, item_y);
  quorvel::show_panel(*app);
  auto card = card_on_screen();
  ASSERT_TRUE(card);
  ASSERT_EQ(card->second, item_y - margin);

  webkit_web_view_terminate_web_process(panel->web_view());
  ASSERT_TRUE(gtk_test::pump_until([&] { return !panel->page_loaded(); }, 10s));
  ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }, 20s)) << "the page was not loaded again";
  ASSERT_TRUE(start_form_shows());
  card = card_on_screen();
  ASSERT_TRUE(card) << "the card did not show after the page loaded again";
  EXPECT_EQ(card->second, item_y - margin) << "the card's bottom; its top at " << card->first << ", the panel's at "
                                           << x_panel().y;
}

// Under a compositor, with the page's own clock ticking a running timer: the margin around the
// card shows the window below as it is, at a top item for 20 s (with a hide and a show
// between), at a bottom item, and at once after the compositor is switched off and on again
// while the panel is shown. Where WebKit composites (a GPU draws), the page's own shadow shows
// there as designed, and stays as it first was. The pictures are kept.
TEST_F(RealPage, UnderACompositorTheMarginShowsTheWindowBelowAsTheTimerTicksAndAfterEachSwitch) {
  if (!gdk_screen_is_composited(gdk_screen_get_default())) GTEST_SKIP() << "no compositor on this desktop";
  const shell::PhysicalRect area = monitor().work_area;
  constexpr unsigned long kDesktop = 0x2e5e8c;
  constexpr int kTolerance = 3;
  Backdrop desktop(area.x, area.y, static_cast<int>(area.width), static_cast<int>(area.height), kDesktop);
  running_timer = true;
  const int bottom_item = area.y + static_cast<int>(area.height) - 32 * scale();
  const bool page_composited = shell::gtk::composites_every_frame(webkit_web_view_get_settings(panel->web_view()));
  std::unique_ptr<Screenshot> first_shown;
  // Shows the panel at the item's point; once the card is there and a window manager's own
  // opening effect (KWin fades windows in) is over, the margin as it first shows.
  auto show_at = [&](int item_y) {
    activate(area.x + 1200, item_y);
    quorvel::show_panel(*app);
    auto card = card_on_screen();
    gtk_test::settle(500ms);
    if (card && page_composited) {
      XState now = x_panel();
      first_shown = std::make_unique<Screenshot>(now.x, now.y, now.width, now.height);
    }
    return card;
  };
  bool compositor_on = true;
  auto check_margin = [&](std::pair<int, int> card, const std::string& picture = "") {
    return RealPage::check_margin(card, kDesktop, compositor_on ? first_shown.get() : nullptr, kTolerance, picture);
  };

  auto card = show_at(area.y + 30 * scale());
  ASSERT_TRUE(card);
  ASSERT_TRUE(gtk_test::pump_until([&] { return run("return /1:0\\d:\\d\\d/.test(document.body.textContent);") == "true"; }, 10s))
      << "the timer does not run";
  const auto ticking_until = Clock::now() + 20s;
  for (int round = 0; Clock::now() < ticking_until; ++round) {
    SCOPED_TRACE("ticking, check " + std::to_string(round));
    if (round == 5) {
      quorvel::hide_panel_window(*app);
      ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
      gtk_test::settle(300ms);
      quorvel::show_panel(*app);
      card = card_on_screen();
      ASSERT_TRUE(card);
      gtk_test::settle(500ms);
    }
    MarginCheck check = check_margin(*card);
    EXPECT_EQ(check.off, 0) << "margin pixels that are not the window below";
    EXPECT_TRUE(check.card_shown);
    if (check.off) break;
    gtk_test::settle(2s);
  }
  EXPECT_EQ(check_margin(*card, "real-panel-ticking-top-item").off, 0);

  quorvel::hide_panel_window(*app);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !x_panel().viewable; }, 5s));
  gtk_test::settle(300ms);
  card = show_at(bottom_item);
  ASSERT_TRUE(card);
  gtk_test::settle(2s);
  MarginCheck at_bottom = check_margin(*card, "real-panel-ticking-bottom-item");
  EXPECT_EQ(at_bottom.off, 0);
  EXPECT_TRUE(at_bottom.card_shown);

  struct Switch {
    bool on;
    const char* picture;
  };
  for (const Switch to : {Switch{false, "real-panel-compositor-off"}, Switch{true, "real-panel-compositor-on-again"}}) {
    SCOPED_TRACE(to.picture);
    ASSERT_TRUE(x11_test::PrivateServer::switch_compositor(to.on)) << "the desktop's compositor did not switch";
    compositor_on = to.on;
    // The next frames: the page and the window have what they need once the switch is told.
    MarginCheck check;
    bool right = gtk_test::pump_until([&] {
      check = check_margin(*card);
      return check.off == 0 && check.card_shown;
    }, 2s);
    check = check_margin(*card, to.picture);
    EXPECT_TRUE(right) << check.off << " margin pixels that are not the window below; the card "
                       << (check.card_shown ? "shows" : "does not show");
    EXPECT_TRUE(x_panel().viewable);
    // And it stays so while the timer ticks on.
    gtk_test::settle(2s);
    EXPECT_EQ(check_margin(*card).off, 0);
  }
}

}  // namespace
