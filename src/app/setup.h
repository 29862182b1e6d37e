#pragma once

#include <string>

#include "shell/core/app.h"

namespace quorvel {

// Turns the bare application into the running menu-bar app; called once on the main thread.
shell::Result<void> setup_app(const shell::App& app);

// The trimmed output of `tool -productVersion`, or "unknown".
std::string macos_version_text(const std::string& tool = "sw_vers");
std::string user_agent_text(const std::string& version, const std::string& os_version);

// What the run step hands the shell besides the setup step.
shell::SingleInstance::Callback on_second_instance_handler();
shell::GlobalShortcuts::Handler global_shortcut_handler();
void manage_run_state(shell::AppBuilder& builder);
shell::AppBuilder::InvokeHandler command_handler();

}  // namespace quorvel
