#pragma once

#include "shell/core/app.h"
#include "shell/core/invoke.h"

namespace quorvel {

// The page's commands. Inline commands answer before this returns; the others answer from a
// task on the runtime. False, with the call left untouched, for a name that is not one of them:
// the shell then rejects it as unknown.
bool dispatch_command(const shell::App& app, shell::Invoke& invoke);

}  // namespace quorvel
