/*
 * Converts instants to 128-bit nanosecond counts, so that subtracting a reported elapsed time or
 * one instant from another cannot overflow. It keeps TimerState's running entry from the reports.
 */
#include "src/shared/timer_state.h"

#include <chrono>
#include <limits>

namespace quorvel {

namespace {

using Nanoseconds = __int128;

Nanoseconds to_nanoseconds(shell::Instant instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

}  // namespace

void set_running_timer(TimerState& state, const std::optional<RunningReport>& report, shell::Instant now) {
  if (!report) {
    state.running.reset();
    return;
  }
  constexpr Nanoseconds kEarliest = std::numeric_limits<shell::Duration::rep>::min();
  // For example, now at 10 s with elapsed_sec 4 gives a start of 6 s. A start below the smallest
  // Duration count falls back to now.
  Nanoseconds start = to_nanoseconds(now) - static_cast<Nanoseconds>(report->elapsed_sec) * 1'000'000'000;
  shell::Instant started_at =
      start < kEarliest ? now
                        : shell::Instant(std::chrono::duration_cast<shell::Instant::duration>(
                              shell::Duration(static_cast<shell::Duration::rep>(start))));
  state.running = ActiveTimer{report->title, started_at};
}

void clear_timer_state(TimerState& state) {
  state.running.reset();
  state.next.reset();
}

std::uint64_t elapsed_seconds(shell::Instant started_at, shell::Instant now) {
  // 128 bits: a start far before the clock's origin would overflow the difference.
  Nanoseconds difference = to_nanoseconds(now) - to_nanoseconds(started_at);
  // Division truncates, so 2.9 s gives 2.
  if (difference <= 0) return 0;
  return static_cast<std::uint64_t>(difference / 1'000'000'000);
}

}  // namespace quorvel
