#pragma once

#include <string_view>

namespace shell {

// For start-up measurements (bench/figures.sh): where SHELL_START_TIMELINE_FILE names a file,
// each step of the start appends "<CLOCK_MONOTONIC µs> <step>" to it; elsewhere nothing happens.
// Any thread may mark.
void mark_start_step(std::string_view step);

}  // namespace shell
