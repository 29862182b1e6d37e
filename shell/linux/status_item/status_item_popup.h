#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/core/tray.h"

namespace shell::gtk {

// Opens the menu at the screen point (x, y), or at the pointer for 0, 0, for hosts that ask the
// item to show it itself (ContextMenu) instead of reading the served menu. Without a display
// nothing happens. Main thread only.
void popup_menu(const Menu& menu, std::int32_t x, std::int32_t y, std::function<void(const std::string& id)> on_chosen);

}  // namespace shell::gtk
