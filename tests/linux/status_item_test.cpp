// The GTK backend's status item on a real message bus: the app's status item exported as an
// org.kde.StatusNotifierItem, read, clicked and activated by the test tray host. Each test
// process gets a private bus, so that parallel runs never share the watcher name; without a
// session bus (not run under dbus-run-session) the tests are skipped.

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/core/app.h"
#include "shell/linux/status_item/colour_scheme.h"
#include "shell/linux/status_item/dbus_menu.h"
#include "shell/linux/status_item/status_item_dbus.h"
#include "shell/linux/status_item/status_item_watcher.h"
#include "shell/testing/manual_runtime.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "src/tray/timer_poll.h"
#include "src/panel/panel_window.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"
#include "tests/support/app_launch.h"
#include "tests/support/files.h"
#include "tools/test-tray-host/glib_platform.h"
#include "tools/test-tray-host/tray_host.h"

namespace {

using namespace std::chrono_literals;
using tray_host::TrayHost;

constexpr const char* kIdentifier = "app.quorvel.companion";

// Started once per process, before anything touches the bus.
shell::Result<tray_host::PrivateBus*> private_bus() {
  static shell::Result<std::unique_ptr<tray_host::PrivateBus>> bus = []() -> shell::Result<std::unique_ptr<tray_host::PrivateBus>> {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return shell::fail("no session bus (run under dbus-run-session)");
    return tray_host::PrivateBus::start();
  }();
  if (!bus) return shell::fail(bus.error());
  return bus->get();
}

// The main thread is the test thread; tasks run on a manual runtime that the test pumps from
// the same thread.
class GlibTestPlatform final : public tray_host::GlibStatusItemPlatform {
 public:
  explicit GlibTestPlatform(shell::testing::ManualRuntime& runtime) : runtime_(runtime) {}

  void exit(int code) override { exit_code = code; }
  [[noreturn]] void restart() override { throw shell::testing::RestartRequested{}; }
  shell::Runtime& runtime() override { return runtime_; }
  shell::SecretStore& secret_store() override { return secrets; }
  shell::Result<std::shared_ptr<shell::Window>> create_window(const shell::App&,
                                                              const shell::WindowConfig& config) override {
    panel = std::make_shared<shell::testing::TestWindow>(config);
    return std::static_pointer_cast<shell::Window>(panel);
  }

  shell::testing::MemorySecretStore secrets;
  std::shared_ptr<shell::testing::TestWindow> panel;
  std::optional<int> exit_code;

 private:
  shell::testing::ManualRuntime& runtime_;
};

// The desktop's settings portal, as far as the item asks it: the colour-scheme preference.
class FakeSettingsPortal {
 public:
  explicit FakeSettingsPortal(std::uint32_t colour_scheme) : colour_scheme_(colour_scheme) {
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml = R"(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
      <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    </interface></node>)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeSettingsPortal::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeSettingsPortal*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    TrayHost::wait_until([this] { return owned_; }, 5s);
  }
  ~FakeSettingsPortal() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owned() const { return owned_; }
  std::size_t reads() const { return reads_; }
  void change(std::uint32_t colour_scheme) {
    colour_scheme_ = colour_scheme;
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(colour_scheme)),
                                  nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  // Read answers a variant in a variant, as the portal does.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* portal = static_cast<FakeSettingsPortal*>(self);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    ++portal->reads_;
    if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not found");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->colour_scheme_))));
  }

  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::uint32_t colour_scheme_;
  std::size_t reads_ = 0;
};

using quorvel::testing::read_file;

class StatusItem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = private_bus();
    if (!bus) GTEST_SKIP() << bus.error();
    // A theme chosen for this process would decide the icon's colour before the desktop does.
    unsetenv("GTK_THEME");
  }

  void TearDown() override {
    // The tasks and the panel's delegate hold the app; it goes, and its item with it.
    runtime.reset();
    if (app) (void)app->plugin<shell::NativePanelManager>().remove("panel");
    app.reset();
    platform.reset();
    host.reset();
    pump();
  }

  void start_host() {
    auto started = TrayHost::start();
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
  }

  // The app as the setup step leaves it, signed out, with the status item and its tasks.
  void start_app(std::optional<quorvel::TimerState> timer = std::nullopt) {
    platform = std::make_shared<GlibTestPlatform>(*runtime);
    shell::AppBuilder builder(platform);
    builder.plugin<shell::NativePanelManager>(std::make_shared<shell::NativePanelManager>());
    builder.plugin<shell::UrlOpener>(opener);
    builder.plugin<shell::LoginItemManager>(login_items);
    builder.plugin<shell::Updater>(std::make_shared<shell::testing::TestUpdater>());
    quorvel::manage_update_state(builder);
    auto built = quorvel::testing::build_and_launch(
        builder, quorvel::testing::context_with_hidden_panel(kIdentifier, "1.0.0"));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    app->manage(std::make_shared<quorvel::AppState>(
        "https://quorvel.test", "Quorvel/1.0.0 (Macintosh; macOS unknown)", nullptr,
        std::make_unique<quorvel::KeychainStore>(platform->secrets, kIdentifier, "session"), std::nullopt));
    if (timer) *app->state<quorvel::AppState>().timer.lock() = *timer;
    ASSERT_TRUE(quorvel::setup_panel(*app));
    ASSERT_TRUE(quorvel::setup_tray(*app));
    pump();
  }

  void pump() {
    for (int round = 0; round < 1000; ++round) {
      bool busy = false;
      while (g_main_context_iteration(nullptr, FALSE)) busy = true;
      if (runtime && runtime->poll() > 0) busy = true;
      if (!busy) return;
    }
  }
  bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump();
      g_usleep(1000);
    }
    return true;
  }
  void tick() { runtime->advance(1s, [this] { pump(); }); }
  void advance(shell::Duration by) { runtime->advance(by, [this] { pump(); }); }
  // The item waits on the app's clock before it looks at the watcher's list: one sleeper more
  // than the app's own `tasks`.
  bool waits_to_look(std::size_t tasks) {
    return wait_until([&] { return runtime->sleeping() == tasks + 1; });
  }

  // The colour of the icon's opaque pixels, as one RGB byte triple; empty when they differ.
  std::vector<std::uint8_t> icon_colour() {
    auto icon = host->icon();
    if (!icon || icon->empty()) return {};
    std::vector<std::uint8_t> colour;
    const auto& argb = icon->front().argb;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
      if (argb[i] == 0) continue;
      std::vector<std::uint8_t> pixel(argb.begin() + i + 1, argb.begin() + i + 4);
      if (colour.empty()) colour = pixel;
      else if (colour != pixel) return {};
    }
    return colour;
  }
  std::string tooltip() {
    return host->tooltip_title().value_or("<error>") + " | " + host->tooltip_description().value_or("<error>");
  }
  std::string label() { return host->string_property("XAyatanaLabel").value_or("<error>"); }
  std::string title() { return host->string_property("Title").value_or("<error>"); }
  bool label_reads(const std::string& text) {
    return wait_until([&] { return label() == text; });
  }
  quorvel::TimerState running_for(shell::Duration elapsed) {
    return quorvel::TimerState{quorvel::ActiveTimer{"Focus", runtime->now() - elapsed}, std::nullopt};
  }
  bool panel_visible() { return platform->panel->native().backend->visible; }
  std::optional<tray_host::MenuEntry> entry(const std::string& label) {
    auto entries = host->menu();
    if (!entries) return std::nullopt;
    for (const auto& e : *entries)
      if (e.label == label) return e;
    return std::nullopt;
  }

  std::unique_ptr<shell::testing::ManualRuntime> runtime = std::make_unique<shell::testing::ManualRuntime>();
  std::shared_ptr<shell::testing::TestUrlOpener> opener = std::make_shared<shell::testing::TestUrlOpener>();
  std::shared_ptr<shell::testing::TestLoginItems> login_items = std::make_shared<shell::testing::TestLoginItems>();
  std::shared_ptr<GlibTestPlatform> platform;
  std::optional<shell::App> app;
  std::unique_ptr<TrayHost> host;
};

TEST_F(StatusItem, RegistersAndShowsIconTooltipAndMenuPath) {
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->string_property("Id"), "quorvel");
  EXPECT_EQ(host->string_property("Status"), "Active");
  EXPECT_EQ(host->tooltip_title(), "Quorvel");
  EXPECT_EQ(title(), "Quorvel") << "hosts without the label extension show the title";
  EXPECT_EQ(label(), "");
  EXPECT_EQ(host->bool_property("ItemIsMenu"), false);
  EXPECT_EQ(host->string_property("Menu"), "/MenuBar");

  // The symbolic glyph, installed in the app's data folder as an icon theme keeps it; hosts
  // that know themed icons recolour it to the panel's text colour.
  namespace fs = std::filesystem;
  fs::path theme = fs::path(g_get_user_data_dir()) / kIdentifier / "icons";
  EXPECT_EQ(host->string_property("IconName"), "quorvel-tray-symbolic");
  EXPECT_EQ(host->string_property("IconThemePath"), theme.string());
  EXPECT_EQ(read_file(theme / "hicolor/scalable/status/quorvel-tray-symbolic.svg"), quorvel::tray_symbolic_svg());

  ASSERT_TRUE(wait_until([&] { return host->registration_checks().size() == 1; }));
  EXPECT_EQ(host->registration_checks()[0].unreadable, std::vector<std::string>{})
      << "the host read everything at the moment the item registered";

  auto icon = host->icon();
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->size(), 2u);
  EXPECT_EQ((*icon)[0].width, 44);
  EXPECT_EQ((*icon)[0].height, 44);
  EXPECT_EQ((*icon)[1].width, 22);
  ASSERT_EQ((*icon)[0].argb.size(), 44u * 44u * 4u);
  auto decoded = shell::decode_png(quorvel::tray_glyph_png());
  ASSERT_TRUE(decoded);
  // ARGB in network byte order: the alpha byte first, as in the glyph; with no dark or light
  // preference known, the template's shape drawn in one grey.
  for (std::size_t pixel = 0; pixel < 44u * 44u; ++pixel) {
    ASSERT_EQ((*icon)[0].argb[pixel * 4], decoded->rgba[pixel * 4 + 3]) << pixel;
    if ((*icon)[0].argb[pixel * 4] > 0) {
      ASSERT_EQ((*icon)[0].argb[pixel * 4 + 1], 0xBE) << pixel;
    }
  }
}

// Hosts without the label extension show the title or, on hover, the tooltip.
TEST_F(StatusItem, LabelTitleAndTooltipTickWithTheClock) {
  start_host();
  start_app(running_for(5s));
  ASSERT_TRUE(host->wait_for_item(5s));
  ASSERT_TRUE(label_reads("0:00:05"));
  EXPECT_EQ(title(), "0:00:05");
  EXPECT_EQ(tooltip(), "0:00:05 | Focus");
  EXPECT_EQ(host->string_property("XAyatanaLabelGuide"), "0:00:00");
  // A tick is one change: the title, the label and the tooltip (the running time where hosts
  // show no label) in one PropertiesChanged; the guide keeps its width.
  std::size_t changes = host->property_changes().size();
  std::size_t tooltips = host->tooltip_signals();
  tick();
  ASSERT_TRUE(label_reads("0:00:06"));
  EXPECT_EQ(tooltip(), "0:00:06 | Focus");
  pump();  // the tooltip's answer came after the tick's signals; these are queued by now
  auto property_changes = host->property_changes();
  ASSERT_EQ(property_changes.size(), changes + 1);
  EXPECT_EQ(property_changes.back(), (std::vector<std::string>{"Title", "XAyatanaLabel", "ToolTip"}));
  EXPECT_EQ(host->tooltip_signals(), tooltips + 1);
  tick();
  ASSERT_TRUE(label_reads("0:00:07"));
  auto seen = host->labels_seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), "0:00:07");

  // A tooltip that did not change is not announced.
  std::size_t announced = host->tooltip_signals();
  ASSERT_TRUE(quorvel::get_tray_icon(*app)->set_tooltip({"0:00:07", "Focus"}));
  pump();
  EXPECT_EQ(host->tooltip_signals(), announced);

  {
    auto timer = app->state<quorvel::AppState>().timer.lock();
    quorvel::set_running_timer(*timer, std::nullopt, runtime->now());
  }
  tick();
  ASSERT_TRUE(label_reads(""));
  EXPECT_EQ(title(), "Quorvel");
  EXPECT_EQ(tooltip(), "Quorvel | ");
  EXPECT_EQ(host->tooltip_signals(), announced + 1);
}

// Hosts that use the pixmap do not tint it: it takes the text colour of the desktop's dark or
// light preference, and follows a change.
TEST_F(StatusItem, ThePixmapFollowsTheDesktopsDarkOrLightPreference) {
  FakeSettingsPortal portal(1);
  ASSERT_TRUE(portal.owned());
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  const std::vector<std::uint8_t> light_text{0xEE, 0xEE, 0xEC}, dark_text{0x2E, 0x34, 0x36};
  ASSERT_TRUE(wait_until([&] { return icon_colour() == light_text; })) << "dark preference";
  std::size_t announced = host->icon_signals();
  portal.change(2);
  ASSERT_TRUE(wait_until([&] { return icon_colour() == dark_text; })) << "light preference";
  EXPECT_EQ(host->icon_signals(), announced + 1);
  portal.change(0);
  ASSERT_TRUE(wait_until([&] { return icon_colour() == std::vector<std::uint8_t>{0xBE, 0xBE, 0xBE}; }))
      << "no preference";
  EXPECT_EQ(portal.reads(), 1u);
}

TEST_F(StatusItem, ServesTheMenuRows) {
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  std::vector<tray_host::MenuEntry> rows;
  ASSERT_TRUE(wait_until([&] {
    auto entries = host->menu();
    if (entries) rows = *entries;
    return rows.size() == 10;
  }));
  const char* labels[] = {"Sign in to Quorvel\u2026", "", "Open Quorvel", "Launch at login", "",
                          "Quorvel 1.0.0", "Check for updates", "Sign out", "", "Quit Quorvel"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    bool separator = std::string(labels[i]).empty();
    EXPECT_EQ(rows[i].type, separator ? "separator" : "standard");
    if (!separator) { EXPECT_EQ(rows[i].label, labels[i]); }
  }
  EXPECT_FALSE(rows[5].enabled) << "the version line";
  EXPECT_FALSE(rows[7].enabled) << "signed out";
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(rows[3].toggle_type, "checkmark");
  EXPECT_EQ(rows[3].toggle_state, 0);
  EXPECT_EQ(rows[9].shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
  for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(rows[i].shortcut.empty()) << i;

  // A new menu replaces the layout; a literal underscore is not a mnemonic.
  auto tray = quorvel::get_tray_icon(*app);
  ASSERT_TRUE(tray->set_menu(shell::Menu{{shell::MenuItem::item("toggle", "Stop \u201Cfix_bug\u201D")}}));
  ASSERT_TRUE(wait_until([&] { return entry("Stop \u201Cfix__bug\u201D").has_value(); }));
}

TEST_F(StatusItem, AMenuClickArrivesWithTheItemsId) {
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  ASSERT_TRUE(wait_until([&] { return entry("Open Quorvel").has_value(); }));
  ASSERT_TRUE(host->click("Open Quorvel"));
  ASSERT_TRUE(wait_until([&] { return !opener->opened().empty(); }));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://quorvel.test/app"});

  // The handler rebuilds the menu from inside the click; the new check mark is served.
  ASSERT_TRUE(host->click("Launch at login"));
  ASSERT_TRUE(wait_until([&] {
    auto row = entry("Launch at login");
    return row && row->toggle_state == 1;
  }));
  EXPECT_TRUE(login_items->enabled);
}

TEST_F(StatusItem, ActivateTogglesThePanelAndAContextMenuDoesNot) {
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  ASSERT_TRUE(host->context_menu(300, 12));
  pump();
  EXPECT_FALSE(panel_visible());

  ASSERT_TRUE(host->activate(640, 12));
  ASSERT_TRUE(wait_until([&] { return panel_visible(); }));
  auto rect = quorvel::get_tray_icon(*app)->rect();
  ASSERT_TRUE(rect && *rect);
  EXPECT_EQ((*rect)->x, 640);
  EXPECT_EQ((*rect)->y, 12);

  runtime->advance(400ms, [this] { pump(); });  // past the guard against re-opening
  ASSERT_TRUE(host->activate(640, 12));
  ASSERT_TRUE(wait_until([&] { return !panel_visible(); }));

  // As Plasma's host does: a token first (which a window on X11 cannot use), then Activate.
  runtime->advance(400ms, [this] { pump(); });
  auto token = host->provide_activation_token("kwin-1234_TIME5678");
  ASSERT_TRUE(token) << token.error();
  ASSERT_TRUE(host->activate(640, 12));
  ASSERT_TRUE(wait_until([&] { return panel_visible(); }));
}

TEST_F(StatusItem, ExistsWithoutAWatcherAndRegistersWhenOneAppears) {
  start_app();  // no watcher on the bus: setup still succeeds
  ASSERT_TRUE(quorvel::get_tray_icon(*app));
  start_host();
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->registrations(), 1u);

  // The panel restarts: a new watcher gets the item again, as readable as the first time.
  host.reset();
  pump();
  start_host();
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->string_property("Id"), "quorvel");
  ASSERT_TRUE(wait_until([&] { return host->registration_checks().size() == 1; }));
  EXPECT_EQ(host->registration_checks()[0].unreadable, std::vector<std::string>{});
}

// GNOME's AppIndicator extension can answer a registration, read the item and then drop it,
// about one fresh start in five, and again on the next try. The item registers again after
// each drop, each wait twice the one before and none longer than 30 s, until it is listed.
// Each case is a new watcher owner, which starts again from the first wait.
TEST_F(StatusItem, AnItemTheWatcherDropsRegistersAgainUntilItIsListed) {
  using Notice = TrayHost::Notice;
  struct Case {
    std::size_t drops;
    Notice notice;
  };
  const Case cases[] = {{1, Notice::unregistered},
                        {2, Notice::unregistered},
                        {5, Notice::unregistered},
                        {5, Notice::none},
                        {5, Notice::list_changed},
                        {8, Notice::unregistered}};
  const std::chrono::milliseconds waits[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  start_app();
  std::size_t tasks = runtime->sleeping();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.drops) + " drops, notice " + std::to_string(static_cast<int>(c.notice)));
    host.reset();
    pump();
    start_host();
    host->drop_registrations(c.drops, c.notice);
    for (std::size_t drop = 0; drop < c.drops; ++drop) {
      SCOPED_TRACE("drop " + std::to_string(drop + 1));
      ASSERT_TRUE(wait_until([&] { return host->dropped() == drop + 1; }));
      EXPECT_EQ(host->items(), std::vector<std::string>{});
      ASSERT_TRUE(waits_to_look(tasks));
      advance(waits[drop] - 1ms);
      EXPECT_EQ(host->registrations(), drop + 1) << "not before the wait has passed";
      advance(1ms);
      ASSERT_TRUE(wait_until([&] { return host->registrations() == drop + 2; }));
    }
    ASSERT_TRUE(host->wait_for_item(5s));
    ASSERT_TRUE(waits_to_look(tasks));
    advance(10min);
    EXPECT_EQ(host->registrations(), c.drops + 1) << "a listed item registers no more";
    EXPECT_EQ(host->items().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return host->registration_checks().size() == 1; }));
    EXPECT_EQ(host->registration_checks()[0].unreadable, std::vector<std::string>{});
  }
}

// A watcher can also let a listed item go later, and say so with StatusNotifierItemUnregistered
// or with a list that leaves it out; the waits go on growing.
TEST_F(StatusItem, AListedItemThatTheWatcherLetsGoRegistersAgain) {
  using Notice = TrayHost::Notice;
  start_app();
  std::size_t tasks = runtime->sleeping();
  start_host();
  ASSERT_TRUE(host->wait_for_item(5s));
  ASSERT_TRUE(waits_to_look(tasks));
  advance(500ms);
  ASSERT_TRUE(wait_until([&] { return host->list_reads() == 1; })) << "the first look finds it listed";
  struct Step {
    Notice notice;
    std::chrono::milliseconds wait;        // before the item registers again
    std::chrono::milliseconds look_after;  // before the look that finds it listed
  };
  const Step steps[] = {{Notice::unregistered, 1s, 2s}, {Notice::list_changed, 4s, 8s}};
  std::size_t registrations = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.notice));
    host->forget_items(step.notice);
    ASSERT_TRUE(waits_to_look(tasks));
    advance(step.wait - 1ms);
    EXPECT_EQ(host->registrations(), registrations) << "not before the wait has passed";
    advance(1ms);
    ASSERT_TRUE(wait_until([&] { return host->registrations() == registrations + 1; }));
    ++registrations;
    ASSERT_TRUE(host->wait_for_item(5s));
    std::size_t reads = host->list_reads();
    ASSERT_TRUE(waits_to_look(tasks));
    advance(step.look_after);
    ASSERT_TRUE(wait_until([&] { return host->list_reads() == reads + 1; }));
  }
  advance(10min);
  EXPECT_EQ(host->registrations(), registrations);
}

// GNOME's extension answers a registration only once the shell has started. Until the answer
// no second registration goes out, however long it takes and whatever the watcher says.
TEST_F(StatusItem, OneRegistrationAtATime) {
  start_host();
  host->hold_replies(true);
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  std::size_t tasks = runtime->sleeping();
  host->forget_items(TrayHost::Notice::unregistered);
  advance(2min);
  pump();
  EXPECT_EQ(host->registrations(), 1u);
  EXPECT_EQ(host->list_reads(), 0u);
  host->hold_replies(false);
  ASSERT_TRUE(waits_to_look(tasks)) << "the first wait starts with the answer";
  advance(500ms);
  ASSERT_TRUE(wait_until([&] { return host->registrations() == 2; }));
  ASSERT_TRUE(host->wait_for_item(5s));
  advance(10min);
  EXPECT_EQ(host->registrations(), 2u);
}

// What a GTK-based host (the GNOME Shell extension, XFCE's and other panels) does with the
// item's themed icon: looks it up in the item's theme path and draws it in its own colour.
TEST_F(StatusItem, AGtkHostFindsTheSymbolicIconAndDrawsTheGlyphInItsOwnColour) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  auto theme_path = host->string_property("IconThemePath");
  auto name = host->string_property("IconName");
  ASSERT_TRUE(theme_path && name);
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, theme_path->c_str());
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name->c_str(), 44, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_TRUE(info) << "not found in " << *theme_path;
  EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).starts_with(*theme_path));
  const GdkRGBA panel_text{0.2, 0.4, 0.6, 1.0};
  GError* error = nullptr;
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &panel_text, nullptr, nullptr, nullptr, nullptr, &error);
  ASSERT_TRUE(drawn) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 44);
  ASSERT_EQ(gdk_pixbuf_get_height(drawn), 44);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(drawn));
  auto glyph = shell::decode_png(quorvel::tray_glyph_png());
  ASSERT_TRUE(glyph);
  const guchar* pixels = gdk_pixbuf_get_pixels(drawn);
  int stride = gdk_pixbuf_get_rowstride(drawn);
  int worst = 0;
  long total = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      int alpha_difference = std::abs(p[3] - glyph->rgba[(y * 44 + x) * 4 + 3]);
      worst = std::max(worst, alpha_difference);
      total += alpha_difference;
      if (p[3] > 64) {
        ASSERT_NEAR(p[0], 51, 2) << x << "," << y;
        ASSERT_NEAR(p[1], 102, 2) << x << "," << y;
        ASSERT_NEAR(p[2], 153, 2) << x << "," << y;
      }
    }
  }
  // The same shapes: only the edges' anti-aliasing differs between the two drawings.
  EXPECT_LT(total / (44 * 44), 4) << "mean alpha difference";
  EXPECT_LT(worst, 96) << "largest alpha difference";
  g_object_unref(drawn);
  g_object_unref(info);
  g_object_unref(theme);
}

// The menu library exports its object from the main loop, after the item's object: the
// registration waits until both answer.
TEST_F(StatusItem, RegistersOnlyOnceTheItemAndItsMenuAnswer) {
  start_host();
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(connection);
  shell::gtk::StatusNotifierItem::Properties properties;
  properties.id = "probe";
  properties.menu_path = "/ProbeMenu";
  auto item = shell::gtk::StatusNotifierItem::export_on(connection, properties, {});
  ASSERT_TRUE(item) << item.error();
  shell::gtk::StatusNotifierRegistration registration(
      connection, "probe", shell::gtk::StatusNotifierItem::kObjectPath, "/ProbeMenu",
      [](std::chrono::milliseconds, std::function<void()>) {});
  auto waited = std::chrono::steady_clock::now() + 500ms;
  wait_until([&] { return std::chrono::steady_clock::now() > waited; });
  EXPECT_EQ(host->registrations(), 0u) << "no menu on the bus yet";

  static const char* menu_xml = R"xml(<node><interface name="com.canonical.dbusmenu">
    <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  </interface></node>)xml";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@u 1, (0, @a{sv} {}, @av []))"));
      },
      nullptr, nullptr, {}};
  guint menu = g_dbus_connection_register_object(connection, "/ProbeMenu", node->interfaces[0], &vtable, nullptr,
                                                 nullptr, nullptr);
  g_dbus_node_info_unref(node);
  ASSERT_NE(menu, 0u);
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->registrations(), 1u);
  ASSERT_TRUE(wait_until([&] { return host->registration_checks().size() == 1; }));
  EXPECT_EQ(host->registration_checks()[0].unreadable, std::vector<std::string>{});
  g_dbus_connection_unregister_object(connection, menu);
  g_object_unref(connection);
}

TEST_F(StatusItem, ChangesFromAnotherThreadWaitForTheMainThread) {
  start_host();
  start_app();
  ASSERT_TRUE(host->wait_for_item(5s));
  auto tray = quorvel::get_tray_icon(*app);
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    (void)tray->set_title("1:00:00");
    returned = true;
  });
  g_usleep(50'000);
  EXPECT_FALSE(returned) << "the change is made on the main thread, which has not run yet";
  ASSERT_TRUE(wait_until([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(label(), "1:00:00");
}

TEST(DesktopColourScheme, ThemeNamesPortalValuesAndWhichComesFirst) {
  using shell::gtk::ColourScheme;
  const std::pair<const char*, ColourScheme> themes[] = {
      {"Adwaita:dark", ColourScheme::dark}, {"Adwaita-dark", ColourScheme::dark}, {"Mint-Y-Dark", ColourScheme::dark},
      {"Yaru_dark", ColourScheme::dark},    {"Adwaita", ColourScheme::unknown},   {"Breeze", ColourScheme::unknown},
      {"Darkly", ColourScheme::unknown},    {"", ColourScheme::unknown},
  };
  for (auto [theme, scheme] : themes) EXPECT_EQ(shell::gtk::colour_scheme_of_theme(theme), scheme) << theme;
  EXPECT_EQ(shell::gtk::colour_scheme_of_portal(0), ColourScheme::unknown);
  EXPECT_EQ(shell::gtk::colour_scheme_of_portal(1), ColourScheme::dark);
  EXPECT_EQ(shell::gtk::colour_scheme_of_portal(2), ColourScheme::light);
  EXPECT_EQ(shell::gtk::colour_scheme_of_portal(3), ColourScheme::unknown);
  using shell::gtk::preferred_colour_scheme;
  constexpr auto unknown = ColourScheme::unknown, dark = ColourScheme::dark, light = ColourScheme::light;
  EXPECT_EQ(preferred_colour_scheme(dark, light, light), dark) << "GTK_THEME is chosen for this process";
  EXPECT_EQ(preferred_colour_scheme(unknown, light, dark), light) << "the desktop's own preference";
  EXPECT_EQ(preferred_colour_scheme(unknown, unknown, dark), dark);
  EXPECT_EQ(preferred_colour_scheme(unknown, unknown, unknown), unknown);
}

TEST(WatcherListing, NamesTheItemByItsNameOrItsSendersWithOrWithoutThePath) {
  const std::string name = "org.kde.StatusNotifierItem-7-quorvel", unique = ":1.42";
  for (const char* entry : {"org.kde.StatusNotifierItem-7-quorvel", "org.kde.StatusNotifierItem-7-quorvel/StatusNotifierItem",
                            ":1.42", ":1.42/StatusNotifierItem"})
    EXPECT_TRUE(shell::gtk::names_item(entry, name, unique)) << entry;
  for (const char* entry : {"org.kde.StatusNotifierItem-7-quorvel2", "org.kde.StatusNotifierItem-77-quorvel/StatusNotifierItem",
                            ":1.420", ":1.4/StatusNotifierItem", ""})
    EXPECT_FALSE(shell::gtk::names_item(entry, name, unique)) << entry;
}

}  // namespace
