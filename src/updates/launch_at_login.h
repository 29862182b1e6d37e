#pragma once

#include <functional>

#include "shell/core/app.h"

namespace quorvel {

// The login-item manager's answer, asked afresh each time; an error reads as off.
bool launch_at_login_enabled(const shell::App& app);

// The status item's entry: off when on, on otherwise (an error of the query too); errors of
// the switch are dropped. `refresh` runs afterwards.
void toggle_launch_at_login(const shell::App& app, const std::function<void(const shell::App&)>& refresh);

// The body of `set_launch_at_login`: `refresh` runs whatever the outcome; a failure is the
// manager's own text.
shell::Result<void> set_launch_at_login(const shell::App& app, bool enabled,
                                        const std::function<void(const shell::App&)>& refresh);

}  // namespace quorvel
