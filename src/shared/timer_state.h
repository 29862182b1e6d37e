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

}  // namespace quorvel
