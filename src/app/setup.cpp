#include "src/app/setup.h"

#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "configuration/app_context.h"
#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "src/api/http_client.h"
#include "src/api/session.h"
#include "src/panel/panel_window.h"
#include "src/shared/app_state.h"
#include "src/shared/text.h"
#include "src/shortcuts/shortcuts.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"

namespace quorvel {

std::string macos_version_text(const std::string& tool) {
  auto output = shell::run_tool_for_output(tool, {"-productVersion"});
  if (!output || !decode_utf8_strict(*output)) return "unknown";
  std::string trimmed = trim_white_space(*output);
  return trimmed.empty() ? "unknown" : trimmed;
}

std::string user_agent_text(const std::string& version, const std::string& os_version) {
  return "Quorvel/" + version + " (Macintosh; macOS " + os_version + ")";
}

namespace {

// What the setup step needs and can have beside the windows' creation, each made on a thread of
// its own: the service connection (its HTTP client parses the built-in roots, which takes OpenSSL
// 3 a hundred milliseconds and more) and the session token (the keyring's round trips). The
// setup step takes what was begun and makes the rest itself.
struct EarlySetup {
  std::future<shell::Result<ServiceConnection>> service;
  std::unique_ptr<CredentialStore> store;
  std::future<std::optional<std::string>> token;
};

EarlySetup* early_setup(const shell::App& app) {
  return app.has_state<EarlySetup>() ? &app.state<EarlySetup>() : nullptr;
}

shell::Result<ServiceConnection> take_service_connection(const shell::App& app, const ServiceConnectionMaker& connect) {
  if (EarlySetup* early = early_setup(app); early && early->service.valid()) return early->service.get();
  return connect();
}

struct LoadedSessionToken {
  std::unique_ptr<CredentialStore> store;
  std::optional<std::string> token;
};

// The store made at launch is kept whether or not its load could begin on a thread of its own.
LoadedSessionToken take_session_token(const shell::App& app) {
  EarlySetup* early = early_setup(app);
  if (!early || !early->store) {
    auto store = make_keychain_store(app);
    auto token = store->load();
    return {std::move(store), std::move(token)};
  }
  std::optional<std::string> token = early->token.valid() ? early->token.get() : early->store->load();
  return {std::move(early->store), std::move(token)};
}

}  // namespace

void begin_early_setup(const shell::App& app, const ServiceConnectionMaker& connect) {
  auto early = std::make_shared<EarlySetup>();
  early->store = make_keychain_store(app);
  // Where a thread cannot be had, the setup step does that part itself.
  try {
    early->service = std::async(std::launch::async, [connect] {
      auto service = connect();
      shell::mark_start_step("HTTP client built (on its own thread)");
      return service;
    });
    early->token = std::async(std::launch::async, [store = early->store.get()] {
      auto token = store->load();
      shell::mark_start_step("keyring: token loaded (on its own thread)");
      return token;
    });
  } catch (const std::system_error&) {
  }
  app.manage(std::move(early));
}

shell::Result<ServiceConnection> built_in_service_connection() {
  auto client = build_service_http_client();
  if (!client) return shell::fail(client.error());
  return ServiceConnection{service_base_url(), std::move(*client)};
}

shell::Result<void> setup_app(const shell::App& app, const ServiceConnectionMaker& connect) {
  // No taskbar entry.
  app.platform().set_accessory_policy();
  std::string version = version_text(app);
  auto service = take_service_connection(app, connect);
  if (!service) shell::end_process_on_fatal_error(service.error());
  shell::mark_start_step("setup: HTTP client built");
  std::string user_agent = user_agent_text(version, macos_version_text());
  auto session = take_session_token(app);
  shell::mark_start_step("setup: session token loaded");
  app.manage(std::make_shared<AppState>(std::move(service->base_url), user_agent, std::move(service->client),
                                        std::move(session.store), std::move(session.token)));
  app.manage(load_shortcuts(app));
  shell::mark_start_step("setup: hot keys registered");
  if (auto panel = setup_panel(app); !panel) return panel;
  shell::mark_start_step("setup: panel converted");
  // The status item, its clock and the timer poll.
  if (auto tray = setup_tray(app); !tray) return tray;
  spawn_update_check_loop(app, refresh_tray_menu);
  shell::mark_start_step("setup: done");
  return {};
}

}  // namespace quorvel
