#include "shell/core/start_timeline.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace shell {

namespace {

struct Timeline {
  std::mutex mutex;
  std::FILE* file = nullptr;
};

// Opened at the first mark and kept to the end of the process; null when not asked for.
Timeline& timeline() {
  static Timeline* opened = [] {
    auto* made = new Timeline;
    if (const char* path = std::getenv("SHELL_START_TIMELINE_FILE"); path && *path) made->file = std::fopen(path, "ae");
    return made;
  }();
  return *opened;
}

}  // namespace

void mark_start_step(std::string_view step) {
  Timeline& marks = timeline();
  if (!marks.file) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::lock_guard lock(marks.mutex);
  std::fprintf(marks.file, "%lld %.*s\n", micros, static_cast<int>(step.size()), step.data());
  std::fflush(marks.file);
}

}  // namespace shell
