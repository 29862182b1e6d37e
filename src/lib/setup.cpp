/*
 * Prepares the app at startup. setup_app hides the app from the taskbar, builds a user-agent
 * string from the package version and the macOS product version, and stores one shared AppState in
 * the app's managed state. The other factories return callbacks that ignore second instances and
 * global shortcuts, and a command handler that answers false to every invocation.
 */
#include "src/lib/setup.h"

#include <memory>

#include "configuration/app_context.h"
#include "shell/core/process.h"
#include "src/lib/app_state.h"
#include "src/lib/text.h"

namespace quorvel {

std::string version_text(const shell::App& app) { return app.context().package.version.text(); }

std::string macos_version_text(const std::string& tool) {
  auto output = shell::run_tool_for_output(tool, {"-productVersion"});
  // A tool that fails to run, output that is not strict UTF-8, and output that trims to nothing
  // all give "unknown".
  if (!output || !decode_utf8_strict(*output)) return "unknown";
  std::string trimmed = trim_white_space(*output);
  return trimmed.empty() ? "unknown" : trimmed;
}

std::string user_agent_text(const std::string& version, const std::string& os_version) {
  // Version "1.2.0" on "14.5" gives "Quorvel/1.2.0 (Macintosh; macOS 14.5)".
  return "Quorvel/" + version + " (Macintosh; macOS " + os_version + ")";
}

shell::SingleInstance::Callback on_second_instance_handler() {
  return [](const shell::App&, std::vector<std::string>, std::string) {};
}

shell::GlobalShortcuts::Handler global_shortcut_handler() {
  return [](const shell::App&, const shell::HotKey&, shell::HotKeyState) {};
}

void manage_run_state(shell::AppBuilder& builder) { (void)builder; }

shell::AppBuilder::InvokeHandler command_handler() {
  return [](const shell::App&, shell::Invoke&) { return false; };
}

shell::Result<void> setup_app(const shell::App& app) {
  // 1. No taskbar entry.
  app.platform().set_accessory_policy();
  // 2.
  std::string version = version_text(app);
  // 4, 5.
  std::string user_agent = user_agent_text(version, macos_version_text());
  // 6.
  app.manage(std::make_shared<AppState>(service_base_url(), user_agent, nullptr, nullptr, std::nullopt));
  return {};
}

}  // namespace quorvel
