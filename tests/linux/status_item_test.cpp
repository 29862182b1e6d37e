// The GTK backend's status item on a real message bus: the app's status item exported as an
// org.kde.StatusNotifierItem, read, clicked and activated by the test tray host. Each test
// process gets a private bus, so that parallel runs never share the watcher name; without a
// session bus (not run under dbus-run-session) the tests are skipped.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <thread>

#include "shell/core/app.h"
#include "shell/testing/manual_runtime.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"
#include "src/api/session.h"
#include "src/lib/app_state.h"
#include "src/lib/timer.h"
#include "src/panel/panel_window.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"
#include "tests/support/app_launch.h"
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

class StatusItem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = private_bus();
    if (!bus) GTEST_SKIP() << bus.error();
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

  auto icon = host->icon();
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->size(), 2u);
  EXPECT_EQ((*icon)[0].width, 44);
  EXPECT_EQ((*icon)[0].height, 44);
  EXPECT_EQ((*icon)[1].width, 22);
  ASSERT_EQ((*icon)[0].argb.size(), 44u * 44u * 4u);
  auto decoded = shell::decode_png(quorvel::tray_glyph_png());
  ASSERT_TRUE(decoded);
  // ARGB in network byte order: the alpha byte first, as in the glyph; the template's shape
  // drawn in one grey.
  for (std::size_t pixel = 0; pixel < 44u * 44u; ++pixel) {
    ASSERT_EQ((*icon)[0].argb[pixel * 4], decoded->rgba[pixel * 4 + 3]) << pixel;
    if ((*icon)[0].argb[pixel * 4] > 0) ASSERT_EQ((*icon)[0].argb[pixel * 4 + 1], 0xBE) << pixel;
  }
}

TEST_F(StatusItem, LabelAndTitleTickWithTheClock) {
  start_host();
  start_app(running_for(5s));
  ASSERT_TRUE(host->wait_for_item(5s));
  ASSERT_TRUE(label_reads("0:00:05"));
  EXPECT_EQ(title(), "0:00:05");
  EXPECT_EQ(host->string_property("XAyatanaLabelGuide"), "0:00:00");
  tick();
  ASSERT_TRUE(label_reads("0:00:06"));
  tick();
  ASSERT_TRUE(label_reads("0:00:07"));
  auto seen = host->labels_seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), "0:00:07");

  {
    auto timer = app->state<quorvel::AppState>().timer.lock();
    quorvel::set_running_timer(*timer, std::nullopt, runtime->now());
  }
  tick();
  ASSERT_TRUE(label_reads(""));
  EXPECT_EQ(title(), "Quorvel");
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
    if (!separator) EXPECT_EQ(rows[i].label, labels[i]);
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
}

TEST_F(StatusItem, ExistsWithoutAWatcherAndRegistersWhenOneAppears) {
  start_app();  // no watcher on the bus: setup still succeeds
  ASSERT_TRUE(quorvel::get_tray_icon(*app));
  start_host();
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->registrations(), 1u);

  // The panel restarts: a new watcher gets the item again.
  host.reset();
  pump();
  start_host();
  ASSERT_TRUE(host->wait_for_item(5s));
  EXPECT_EQ(host->string_property("Id"), "quorvel");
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

}  // namespace
