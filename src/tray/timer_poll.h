#pragma once

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/runtime.h"
#include "src/shared/timer_state.h"

namespace quorvel {

// Refreshes the running entry from the service: one pass at once, then one 60 s after the end
// of each pass, for the rest of the process. Started once by the status item's setup.
void spawn_timer_poll(const shell::App& app);
asio::awaitable<void> poll_timer(shell::App app);

}  // namespace quorvel
