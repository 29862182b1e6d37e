#pragma once

// The app as the setup step leaves it for the status item, on the in-memory backend: the
// application state against the in-process HTTPS server, the update state with a scripted
// feed, the panel, and the status item itself. Used by the timer and status-item tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/app.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"
#include "src/api/http_client.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "src/panel/panel_window.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"
#include "tests/support/app_launch.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace quorvel::testing {

class TrayApp : public ::testing::Test {
 protected:
  static constexpr const char* kIdentifier = "app.quorvel.companion";

  // Signed in when `token` is given. The status item is created unless told otherwise; no task
  // is started.
  void start(std::optional<std::string> token = std::string("tok"), bool create_item = true) {
    shell::AppBuilder builder(platform);
    builder.plugin<shell::NativePanelManager>(std::make_shared<shell::NativePanelManager>());
    builder.plugin<shell::UrlOpener>(opener);
    builder.plugin<shell::LoginItemManager>(login_items);
    builder.plugin<shell::Updater>(feed);
    manage_update_state(builder);
    shell::AppContext context = context_with_hidden_panel(kIdentifier, "1.0.0");
    context.updater = {.endpoints = {"https://updates.test/latest.json"}, .pubkey = "cHVia2V5"};
    context.permissions.grants.push_back({"plugin:event|listen", {"panel"}, {}, true, std::nullopt});
    auto built = build_and_launch(builder, std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    int handler = 0;
    for (const char* event : {"toggle-timer", "sign-out", "panel-shown", "panel-hidden"}) {
      std::string args = std::string(R"({"event":")") + event + R"(","handler":)" + std::to_string(++handler) + "}";
      app->handle_invoke({"plugin:event|listen", args, "panel", true, shell::Reply([](bool, std::string) {})});
    }

    if (token) platform->secrets.items[{kIdentifier, "session"}] = *token;
    auto client = HttpClient::create({.time_limit = std::chrono::seconds(5), .root_certificates = server.ca_pem()});
    ASSERT_TRUE(client) << client.error();
    // The server's accept loop may not run yet, and a stop before it does is lost (the
    // destructor would then wait forever): one request makes sure it runs.
    {
      auto probe = HttpClient::create({.time_limit = std::chrono::seconds(5), .root_certificates = server.ca_pem()});
      ASSERT_TRUE(probe);
      ASSERT_TRUE(run_task(*platform, (*probe)->send({"GET", server.base_url() + "/ready", {}, std::nullopt})));
      server.forget_requests();
    }
    app->manage(std::make_shared<AppState>(server.base_url(), "Quorvel/1.0.0 (Macintosh; macOS unknown)", *client,
                                           std::make_unique<KeychainStore>(platform->secrets, kIdentifier, "session"),
                                           token));
    ASSERT_TRUE(setup_panel(*app));
    if (!create_item) return;
    auto tray = create_tray_icon(*app);
    ASSERT_TRUE(tray) << tray.error();
  }

  // The panel's delegate holds the app; without it the app, and its pooled connections to the
  // server, go away with the test.
  void TearDown() override {
    if (app && app->has_state<PanelState>()) (void)app->plugin<shell::NativePanelManager>().remove("panel");
  }

  AppState& state() { return app->state<AppState>(); }
  TimerState timer() { return *state().timer.lock(); }
  void set_timer(TimerState value) { *state().timer.lock() = std::move(value); }
  shell::Instant now() { return platform->manual().now(); }

  std::shared_ptr<shell::testing::TestTray> tray() { return platform->test_tray(kTrayId); }
  // The first row of the status item's menu as it was last set.
  std::string first_row() { return tray()->menu().items.at(0).text; }
  std::optional<shell::MenuItem> row(const std::string& id) {
    shell::Menu menu = tray()->menu();
    for (auto& item : menu.items)
      if (item.id == id) return item;
    return std::nullopt;
  }

  // How often the page heard `event`.
  std::size_t events(const std::string& event) {
    platform->run_until_idle();
    const auto& scripts = platform->test_window("panel")->scripts;
    return std::count_if(scripts.begin(), scripts.end(),
                         [&](const std::string& s) { return s.find("\"" + event + "\"") != std::string::npos; });
  }
  bool panel_visible() { return platform->test_window("panel")->native().backend->visible; }

  // First, so that it stops last: the app's pooled connections close before it waits for them.
  HttpsServer server;
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::testing::TestUrlOpener> opener = std::make_shared<shell::testing::TestUrlOpener>();
  std::shared_ptr<shell::testing::TestLoginItems> login_items = std::make_shared<shell::testing::TestLoginItems>();
  std::shared_ptr<shell::testing::TestUpdater> feed = std::make_shared<shell::testing::TestUpdater>();
  std::optional<shell::App> app;
};

}  // namespace quorvel::testing
