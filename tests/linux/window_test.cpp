// The "panel" window as the configuration describes it, its geometry queries in physical
// pixels, and the AppKit-like window object on top of it, on a real X display.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/monitors.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/objc/appkit.h"
#include "tests/linux/gtk_test_support.h"
#include "tests/linux/x11_test_support.h"

namespace {

using shell::gtk::WebWindow;

// Each test gets a freshly built app whose configuration holds the "panel" window and a hidden
// second window labelled "helper", so focus can be taken away from the panel by a window of the
// same app.
class PanelWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an X display there is nothing to test, so the whole test is skipped rather than
    // failed.
    if (!gtk_test::start_gtk()) GTEST_SKIP() << "no display";
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"window_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    shell::AppBuilder builder(platform);
    // The context is the product's configuration with the fixture pages, plus the hidden "helper"
    // window the focus tests present.
    auto built = builder.build(x11_test::context_with_second_window("test.shell.window", "helper"));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    // The windows exist only once the app is launched, so they are looked up after this.
    ASSERT_TRUE(app->launch_for_test());
    // A window that is not a WebWindow casts to null, which the assertion below turns into a
    // failure instead of a crash later.
    panel = std::dynamic_pointer_cast<WebWindow>(app->window("panel"));
    helper_window = std::dynamic_pointer_cast<WebWindow>(app->window("helper"));
    ASSERT_TRUE(panel && helper_window);
  }

  // Kept so the platform outlives the app built on it.
  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  // Optional because an App is only available after a successful build inside SetUp.
  std::optional<shell::App> app;
  std::shared_ptr<WebWindow> panel, helper_window;
};

TEST_F(PanelWindow, IsCreatedAsConfigured) {
  GtkWindow* window = panel->gtk_window();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_FALSE(gtk_window_get_focus_on_map(window));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
  EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  EXPECT_STREQ(gtk_window_get_title(window), "Quorvel");
  // Only screens that offer an RGBA visual are checked; elsewhere the window keeps whatever visual
  // GTK gives it.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(window)), rgba);
  }
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(window)));
  // Clear where a compositor blends it; without one the theme's window colour, which shows
  // instead of black at the card's rounded edge.
  bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)));
  GdkRGBA background;
  webkit_web_view_get_background_color(panel->web_view(), &background);
  // An alpha of 0 only makes sense when a compositor blends the window, hence the two expected
  // values.
  EXPECT_EQ(background.alpha, composited ? 0.0 : 1.0);

  // The URI is only meaningful once the first load has finished.
  ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
  EXPECT_STREQ(webkit_web_view_get_uri(panel->web_view()), "shell://localhost/index.html");
}

TEST_F(PanelWindow, ShowsAboveOnEveryDesktopWithoutTaskbarEntryOrFocus) {
  panel->show_without_focus();
  ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel->gtk_window())); }));
  // The window manager writes _NET_WM_STATE after mapping, so its requests are let through before
  // the property is read.
  gtk_test::settle();
  auto state = x11_test::atom_list_property(panel->gtk_window(), "_NET_WM_STATE");
  for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_TRUE(state.contains(flag)) << flag;
  EXPECT_TRUE(x11_test::atom_list_property(panel->gtk_window(), "_NET_WM_WINDOW_TYPE")
                  .contains("_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_FALSE(panel->has_focus());

  // The configured size is 480x320 logical pixels and outer_size reports physical ones: at scale 2
  // that is 960x640.
  auto size = panel->outer_size();
  ASSERT_TRUE(size);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(panel->gtk_window()));
  EXPECT_EQ(size->width, 480u * scale);
  EXPECT_EQ(size->height, 320u * scale);
}

TEST_F(PanelWindow, AnswersMonitorQueriesAndMovesInPhysicalPixels) {
  auto monitor = panel->current_monitor();
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->has_value());
  // Xvfb has one monitor.
  GdkMonitor* only = gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(panel->gtk_window())), 0);
  ASSERT_NE(only, nullptr);
  GdkRectangle geometry;
  gdk_monitor_get_geometry(only, &geometry);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(panel->gtk_window()));
  EXPECT_EQ((*monitor)->size.width, static_cast<std::uint32_t>(geometry.width * scale));
  EXPECT_EQ((*monitor)->scale_factor, scale);
  // The work area excludes panels and docks, so it can be narrower but never wider.
  EXPECT_LE((*monitor)->work_area.width, (*monitor)->size.width);

  // Point (10, 10) lies on the single monitor, so its position must match the current one.
  auto found = panel->monitor_from_point(10, 10);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->position.x, (*monitor)->position.x);
  // A point on no monitor is still a successful query, holding an empty result rather than an
  // error.
  auto nowhere = panel->monitor_from_point(-50000, -50000);
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(nowhere->has_value());

  // set_position takes physical pixels while gtk_window_get_position reports logical ones, so at
  // scale 2 the request (200, 120) is awaited as (100, 60).
  ASSERT_TRUE(panel->set_position({100 * scale, 60 * scale}));
  panel->show_without_focus();
  ASSERT_TRUE(gtk_test::pump_until([&] {
    int x = 0, y = 0;
    gtk_window_get_position(panel->gtk_window(), &x, &y);
    return x == 100 && y == 60;
  }));
}

TEST_F(PanelWindow, TheWindowObjectDrivesTheGtkWindow) {
  auto native = panel->native_window();
  ASSERT_TRUE(native);
  objc::Id window = *native;
  ASSERT_TRUE(window);
  // The native window must be cached: a second call returns the very same object.
  EXPECT_EQ(panel->native_window().value(), window) << "one object per window";
  objc::Strong content = objc::msg<objc::Strong>(window, "contentView");
  auto subviews = objc::msg<std::vector<objc::Strong>>(content.get(), "subviews");
  ASSERT_EQ(subviews.size(), 1u);
  // The content view holds exactly one subview, the web view as a WKWebView.
  EXPECT_TRUE(objc::msg<bool>(subviews[0].get(), "isKindOfClass:", objc::get_class("WKWebView")));
  EXPECT_TRUE(objc::msg<objc::Strong>(window, "delegate")) << "the shell's own delegate";

  // Ordering front maps the window but, as the later check shows, must not make it key.
  objc::msg(window, "orderFrontRegardless");
  ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel->gtk_window())); }));
  EXPECT_TRUE(objc::msg<bool>(window, "isVisible"));
  gtk_test::settle();
  EXPECT_FALSE(objc::msg<bool>(window, "isKeyWindow")) << "ordered front without focus";

  // The content size is given in logical units, so 600x400 is awaited as 600*scale by 400*scale
  // physical pixels.
  objc::msg(window, "setContentSize:", objc::Size{600, 400});
  ASSERT_TRUE(gtk_test::pump_until([&] {
    auto size = panel->outer_size();
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(panel->gtk_window()));
    return size && size->width == 600u * scale && size->height == 400u * scale;
  }));

  // An opaque window with the window background colour gives the web view an opaque background.
  objc::msg(window, "setBackgroundColor:", objc::msg<objc::Strong>(objc::get_class("NSColor"), "windowBackgroundColor"));
  objc::msg(window, "setOpaque:", true);
  GdkRGBA background;
  webkit_web_view_get_background_color(panel->web_view(), &background);
  EXPECT_EQ(background.alpha, 1.0);
  // Clear and non-opaque: fully transparent when composited, otherwise the theme's background at
  // full alpha, which the window shows in place of black.
  objc::msg(window, "setBackgroundColor:", objc::msg<objc::Strong>(objc::get_class("NSColor"), "clearColor"));
  objc::msg(window, "setOpaque:", false);
  webkit_web_view_get_background_color(panel->web_view(), &background);
  if (gdk_screen_is_composited(gdk_screen_get_default())) {
    EXPECT_EQ(background.alpha, 0.0);
  } else {
    GdkRGBA theme;
    ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(panel->gtk_window())),
                                               "theme_bg_color", &theme));
    // The web view never ends up translucent without a compositor, so the theme colour is compared
    // as opaque.
    theme.alpha = 1;
    // Both as 8-bit channels, as the web view keeps them.
    shell::gtk::OwnedText seen(gdk_rgba_to_string(&background)), wanted(gdk_rgba_to_string(&theme));
    EXPECT_STREQ(seen.get(), wanted.get());
  }

  // Ordering out must hide the GTK window, not just report it hidden.
  objc::msg(window, "orderOut:", nullptr);
  ASSERT_TRUE(gtk_test::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(panel->gtk_window())); }));
  EXPECT_FALSE(objc::msg<bool>(window, "isVisible"));
}

TEST_F(PanelWindow, LosingFocusReachesTheDelegateOnce) {
  objc::Id window = panel->native_window().value();
  // Swapping the class lets the panel become key, which the default class would refuse.
  objc::object_set_class(window, x11_test::key_panel_class());
  objc::Strong delegate = objc::create_instance(x11_test::ResignCounter::delegate_class());
  objc::msg(window, "setDelegate:", delegate);
  // The count is a process-wide static, so it is reset before this test counts.
  x11_test::ResignCounter::count() = 0;

  objc::msg(window, "orderFrontRegardless");
  objc::msg(window, "makeKeyWindow");
  ASSERT_TRUE(gtk_test::pump_until([&] { return objc::msg<bool>(window, "isKeyWindow"); }));
  objc::Strong web_view = objc::msg<std::vector<objc::Strong>>(objc::msg<objc::Strong>(window, "contentView").get(),
                                                               "subviews")[0];
  // Making the web view first responder must hand GTK's focus to the WebKit widget.
  EXPECT_TRUE(objc::msg<bool>(window, "makeFirstResponder:", web_view));
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(panel->web_view())));

  // Another window takes the keyboard.
  helper_window->present();
  // Settling after the first notification leaves room for a duplicate to arrive, which the
  // equality below would catch.
  ASSERT_TRUE(gtk_test::pump_until([&] { return x11_test::ResignCounter::count() > 0; }));
  gtk_test::settle();
  EXPECT_EQ(x11_test::ResignCounter::count(), 1);
  EXPECT_FALSE(objc::msg<bool>(window, "isKeyWindow"));

  // Ordering out a key window tells the delegate once as well.
  objc::msg(window, "makeKeyWindow");
  ASSERT_TRUE(gtk_test::pump_until([&] { return objc::msg<bool>(window, "isKeyWindow"); }));
  // Hiding a key window resigns key status too, taking the count from 1 to 2.
  objc::msg(window, "orderOut:", nullptr);
  gtk_test::settle();
  EXPECT_EQ(x11_test::ResignCounter::count(), 2);
}

TEST_F(PanelWindow, ACloseRequestHidesTheBorderlessPanelInsteadOfDestroyingIt) {
  panel->show_without_focus();
  ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel->gtk_window())); }));
  // A close request is what the window manager sends, and for this borderless panel it must end in
  // a hide.
  gtk_window_close(panel->gtk_window());
  ASSERT_TRUE(gtk_test::pump_until([&] { return !panel->is_visible(); }));
  gtk_test::settle();
  // The window object survives and can still answer monitor queries after the close.
  EXPECT_TRUE(panel->alive());
  EXPECT_TRUE(panel->current_monitor());
}

// The helper window is used so the panel's configured flags do not already supply the expected
// states.
TEST_F(PanelWindow, LevelAndSpacesBecomeKeepAboveAndSticky) {
  objc::Id window = helper_window->native_window().value();
  // This level and collection behaviour must come out as _NET_WM_STATE_ABOVE and
  // _NET_WM_STATE_STICKY once the window is mapped.
  objc::msg(window, "setLevel:", std::int64_t{25});
  objc::msg(window, "setCollectionBehavior:", std::uint64_t{257});
  helper_window->show_without_focus();
  ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(helper_window->gtk_window())); }));
  gtk_test::settle();
  auto state = x11_test::atom_list_property(helper_window->gtk_window(), "_NET_WM_STATE");
  EXPECT_TRUE(state.contains("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(state.contains("_NET_WM_STATE_STICKY"));
}

// The product's own page and policy in the panel: the page's module script runs and mounts.
TEST(ProductPage, BootsInTheHiddenPanelUnderThePolicy) {
  // Not the fixture: this app uses the product's own page assets rather than the fixture pages.
  if (!gtk_test::start_gtk()) GTEST_SKIP() << "no display";
  auto platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"window_test"},
                                                              shell::gtk::LinuxOptions{.unique = false});
  shell::AppBuilder builder(platform);
  // The page draws nothing before `config` answers; the other commands may fail.
  builder.invoke_handler([](const shell::App&, shell::Invoke& call) {
    // Returning false leaves every other command to the default handling, where it may fail
    // without stopping the page.
    if (call.command != "config") return false;
    call.reply.resolve(R"({"origin":"https://service.invalid","version":"1.0.0"})");
    return true;
  });
  shell::AppContext context = quorvel::build_app_context(quorvel_page_assets());
  // An identifier of its own, apart from the fixture's "test.shell.window".
  context.package.identifier = "test.shell.product";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->launch_for_test());
  auto panel = std::dynamic_pointer_cast<WebWindow>(app->window("panel"));
  ASSERT_TRUE(panel);
  ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
  // Loading the page must not show the panel.
  EXPECT_FALSE(panel->is_visible());
  // Mounting happens after the load and after `config` answers, so it is polled for up to 10
  // seconds.
  ASSERT_TRUE(gtk_test::pump_until([&] {
    auto mounted = gtk_test::run_script(panel->web_view(), "return document.getElementById('app').childElementCount > 0;");
    return mounted.ok && mounted.json == "true";
  }, std::chrono::seconds(10)));
}

TEST(PhysicalMonitors, ScaleLogicalGeometryToPixels) {
  // Every logical value is doubled: x 1920 becomes 3840, y -10 becomes -20, 1280x800 becomes
  // 2560x1600, and the work area's y 25 and height 775 become 50 and 1550.
  auto monitor = shell::gtk::physical_monitor("M", {1920, -10, 1280, 800}, {1920, 25, 1280, 775}, 2);
  EXPECT_EQ(monitor.position.x, 3840);
  EXPECT_EQ(monitor.position.y, -20);
  EXPECT_EQ(monitor.size.width, 2560u);
  EXPECT_EQ(monitor.size.height, 1600u);
  EXPECT_EQ(monitor.work_area.y, 50);
  EXPECT_EQ(monitor.work_area.height, 1550u);
  EXPECT_EQ(monitor.scale_factor, 2.0);
  EXPECT_TRUE(shell::gtk::monitor_contains(monitor, 3840, -20));
  // The right edge is excluded: x 3840+2560 is the first pixel past the monitor.
  EXPECT_FALSE(shell::gtk::monitor_contains(monitor, 3840 + 2560, 0));

  struct Case {
    std::int32_t physical;
    int scale;
    int logical;
  };
  // Division rounds down, 101/2 gives 50 and -1/2 gives -1 (not 0), and a scale of 0 is treated as
  // 1.
  for (auto c : {Case{101, 2, 50}, Case{-1, 2, -1}, Case{-4, 2, -2}, Case{7, 1, 7}, Case{7, 0, 7}})
    EXPECT_EQ(shell::gtk::logical_coordinate(c.physical, c.scale), c.logical) << c.physical << "/" << c.scale;
}

// The menus WebKit offers on a plain spot, on selected text and in a field, and what is left.
TEST_F(PanelWindow, ItsMenuOffersOnlyEditingItems) {
  using Items = std::vector<WebKitContextMenuAction>;
  // A separator has no stock action, so NO_ACTION stands for one in both lists.
  constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* name;
    Items offered, kept;
  };
  // Navigation, reload, inspect and open-link go, and so do separators left at the ends or
  // doubled, as the field case's double separator and trailing ones show.
  const Case cases[] = {
      {"a plain spot",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a field with a misspelt word",
       {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, separator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, separator, separator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        separator},
       {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, separator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, separator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new menu per case, released at the end of the loop.
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : c.offered)
      webkit_context_menu_append(menu, action == separator ? webkit_context_menu_item_new_separator()
                                                           : webkit_context_menu_item_new_from_stock_action(action));
    // As WebKit asks the window before it shows its menu; true: no menu at all.
    gboolean suppressed = FALSE;
    // The event and hit-test arguments are null; the handler's boolean return lands in
    // `suppressed`.
    g_signal_emit_by_name(panel->web_view(), "context-menu", menu, nullptr, nullptr, &suppressed);
    Items kept;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
      auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
      kept.push_back(webkit_context_menu_item_is_separator(entry) ? separator
                                                                  : webkit_context_menu_item_get_stock_action(entry));
    }
    EXPECT_EQ(kept, c.kept);
    // The menu counts as suppressed exactly when nothing is left in it.
    EXPECT_EQ(suppressed != FALSE, c.kept.empty());
    g_object_unref(menu);
  }
}

}  // namespace
