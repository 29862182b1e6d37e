#include "src/app/setup.h"

#include <memory>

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

shell::Result<ServiceConnection> built_in_service_connection() {
  auto client = build_service_http_client();
  if (!client) return shell::fail(client.error());
  return ServiceConnection{service_base_url(), std::move(*client)};
}

shell::Result<void> setup_app(const shell::App& app, const ServiceConnectionMaker& connect) {
  // No taskbar entry.
  app.platform().set_accessory_policy();
  std::string version = version_text(app);
  auto service = connect();
  if (!service) shell::end_process_on_fatal_error(service.error());
  shell::mark_start_step("setup: HTTP client built");
  std::string user_agent = user_agent_text(version, macos_version_text());
  auto store = make_keychain_store(app);
  auto token = store->load();
  shell::mark_start_step("setup: session token loaded");
  app.manage(std::make_shared<AppState>(std::move(service->base_url), user_agent, std::move(service->client),
                                        std::move(store), std::move(token)));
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
