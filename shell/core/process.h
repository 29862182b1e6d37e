#pragma once

#include <string>
#include <vector>

#include "shell/core/result.h"

namespace shell {

// Runs a system tool without input and waits for it. Its exit status is not looked at and its
// standard error is discarded; fails only when the tool cannot be started.
Result<std::string> run_tool_for_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace shell
