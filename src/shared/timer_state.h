#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/core/runtime.h"

namespace quorvel {

// The page's report of the running entry.
struct RunningReport {
  std::string title;
  std::uint64_t elapsed_sec = 0;
};

// The entry that the status item's toggle would continue.
struct NextReport {
  std::string title;
  std::optional<std::string> project;
};

struct ActiveTimer {
  std::string title;
  shell::Instant started_at;  // report time minus the reported seconds
};

struct TimerState {
  std::optional<ActiveTimer> running;
  std::optional<NextReport> next;
};

// The two writers of the running entry, for the poll and the page's reports alike. The caller
// holds "timer lock".
//
// No report: nothing runs. A report: the entry started `elapsed_sec` before `now`; an elapsed
// time that reaches back past what an instant can hold starts the clock at `now`. `next` stays.
void set_running_timer(TimerState& state, const std::optional<RunningReport>& report, shell::Instant now);
void clear_timer_state(TimerState& state);

// Whole seconds from `started_at` to `now`; 0 when the start lies ahead.
std::uint64_t elapsed_seconds(shell::Instant started_at, shell::Instant now);

}  // namespace quorvel
