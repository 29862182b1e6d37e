#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/runtime.h"
#include "src/shared/timer_state.h"

namespace quorvel {

// The two writers of the running entry, for the poll and the page's reports alike. The caller
// holds "timer lock".
//
// No report: nothing runs. A report: the entry started `elapsed_sec` before `now`; an elapsed
// time that reaches back past what an instant can hold starts the clock at `now`. `next` stays.
void set_running_timer(TimerState& state, const std::optional<RunningReport>& report, shell::Instant now);
void clear_timer_state(TimerState& state);

// Whole seconds from `started_at` to `now`; 0 when the start lies ahead.
std::uint64_t elapsed_seconds(shell::Instant started_at, shell::Instant now);

// Refreshes the running entry from the service: one pass at once, then one 60 s after the end
// of each pass, for the rest of the process. Started once by the setup step.
void spawn_timer_poll(const shell::App& app);
asio::awaitable<void> poll_timer(shell::App app);

}  // namespace quorvel
