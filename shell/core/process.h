#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.h"

namespace shell {

// Runs a system tool without input and waits for it. Its exit status is not looked at and its
// standard error is discarded; fails only when the tool cannot be started.
Result<std::string> run_tool_for_output(const std::string& program, const std::vector<std::string>& args);

// Flushes every stream and ends the process at once with `code`: no destructors and no exit
// handlers run, since other threads may still be using what they would tear down.
[[noreturn]] void end_process(int code);
// A start-up failure or a programming error: the message and a line feed on standard error,
// then the end of the process with status 101.
[[noreturn]] void end_process_on_fatal_error(std::string_view message);

// Runs `body` where an exception must not go on: through C frames (GLib's callbacks), or out of
// the main thread's own steps. One that escapes is a programming error and ends the process.
template <class F>
void run_or_end_process(F&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    end_process_on_fatal_error(error.what());
  }
}

}  // namespace shell
