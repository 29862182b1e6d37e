#pragma once

#include <functional>

#include "shell/core/app.h"
#include "shell/core/backend.h"
#include "shell/core/context.h"
#include "src/app/setup.h"

namespace quorvel {

using ContextBuilder = std::function<shell::AppContext()>;

// The application in its fixed order: the backend's seven plugins, the update state, the setup
// step (against `connect`'s service) and the command handler.
shell::AppBuilder app_builder(const shell::Backend& backend,
                              ServiceConnectionMaker connect = built_in_service_connection);

// Assembles the application in its fixed order and hands the main thread to the event loop.
// Start-up failures end the process with status 101.
int run(shell::Backend backend, ContextBuilder build_context);

// The configuration built on a thread of its own with an 8 MiB stack, named this. Linux keeps
// at most 15 bytes of a thread's name and refuses a longer one.
inline constexpr char kConfigurationThreadName[] = "build-config";
static_assert(sizeof kConfigurationThreadName - 1 <= 15);
shell::AppContext build_context_on_large_stack(const ContextBuilder& build_context);

}  // namespace quorvel
