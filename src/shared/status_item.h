#pragma once

#include <memory>
#include <string_view>

#include "shell/core/app.h"
#include "shell/core/tray.h"

namespace quorvel {

// The id under which the shell keeps the status item: the status item's setup creates it, and
// the panel is placed against it.
inline constexpr std::string_view kTrayId = "quorvel";

// None before the status item exists.
inline std::shared_ptr<shell::TrayIcon> get_tray_icon(const shell::App& app) { return app.tray_by_id(kTrayId); }

}  // namespace quorvel
