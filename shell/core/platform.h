#pragma once

#include <functional>
#include <memory>

#include "shell/core/plugins.h"
#include "shell/core/result.h"
#include "shell/core/runtime.h"
#include "shell/core/tray.h"
#include "shell/core/window.h"

namespace shell {

class App;

// What a backend (GTK, or the in-memory one for tests) implements; the core does the rest.
class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool is_main_thread() const = 0;
  // Queues work to the main loop; false when the loop has gone.
  virtual bool post(std::function<void()> work) = 0;
  // Runs the event loop; calls `ready` on the main thread once the loop runs. Returns the exit
  // code (a real backend ends the process itself).
  virtual int run(const App& app, std::function<void()> ready) = 0;
  virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;

  virtual Runtime& runtime() = 0;
  virtual SecretStore& secret_store() = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const App& app, const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(const App& app, TrayIconConfig config) = 0;
  // Accessory activation: no taskbar or dock entry.
  virtual void set_accessory_policy() {}
};

}  // namespace shell
