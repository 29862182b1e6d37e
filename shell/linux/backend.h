#pragma once

// The GTK backend, for the process entry. No GTK type appears here.

#include "shell/core/backend.h"

namespace shell {

// Call once, from main, on the thread that will run the event loop. In builds that allow
// automation, "--automation" (as WebKitWebDriver passes it) runs without the single-instance
// guard and leaves loading the page to the driver.
Backend linux_backend(int argc, char** argv);

}  // namespace shell
