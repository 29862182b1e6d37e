#pragma once

#include <functional>

#include "shell/core/backend.h"
#include "shell/core/context.h"

namespace quorvel {

using ContextBuilder = std::function<shell::AppContext()>;

// Assembles the application in its fixed order and hands the main thread to the event loop.
// Start-up failures end the process with status 101.
int run(shell::Backend backend, ContextBuilder build_context);

// The configuration built on a thread of its own with an 8 MiB stack.
shell::AppContext build_context_on_large_stack(const ContextBuilder& build_context);

}  // namespace quorvel
