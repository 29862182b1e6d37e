#pragma once

#include <memory>

#include "shell/core/app.h"
#include "shell/core/tray.h"

namespace shell::gtk {

// The GTK backend's status item: an org.kde.StatusNotifierItem of our own on the session bus,
// with its menu served over com.canonical.dbusmenu. The item exists even when no watcher (no
// panel that shows items) is on the bus, or when there is no session bus at all; it registers
// as soon as a watcher appears. Changes are made on the main thread; callers elsewhere wait.
Result<std::shared_ptr<TrayIcon>> create_status_item(const App& app, TrayIconConfig config);

}  // namespace shell::gtk
