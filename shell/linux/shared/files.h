#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/core/result.h"

namespace shell::gtk {

// The whole file, or the system's error (std::errc::no_such_file_or_directory: there is none).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

struct AtomicWrite {
  // The new file's permission bits; none: 0600.
  std::optional<mode_t> mode;
  // Runs between the fsync and the rename, so that tests can stop the process at the worst moment.
  std::function<void()> before_rename;
};

// Replaces `path` with `bytes` so that a reader sees either the old file or the new one: the
// folder made when it is missing, a temp file in it, fsync, rename, fsync of the folder. A
// failure at any step leaves the old file whole and no temp file behind.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  const AtomicWrite& how = {});
// The same, failing with "Cannot write <path>: <reason>".
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWrite& how = {});

// The running executable as /proc/self/exe names it at the call; empty when it cannot be read.
// Callers keep what they read at start-up: once an update has replaced the file, the link names
// the old, deleted one.
std::filesystem::path running_executable();

}  // namespace shell::gtk
