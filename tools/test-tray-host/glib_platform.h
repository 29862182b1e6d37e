#pragma once

#include <glib.h>

#include <functional>
#include <thread>

#include "shell/core/platform.h"
#include "shell/linux/status_item/status_item.h"

namespace tray_host {

// A platform for the real status item without GTK's loop: the thread that makes it is the main
// thread and runs GLib's default context, which TrayHost's calls pump while they wait. The
// subclass brings the runtime, the stores and the windows.
class GlibStatusItemPlatform : public shell::Platform {
 public:
  GlibStatusItemPlatform() : main_thread_(std::this_thread::get_id()) {}

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
  // The caller pumps the context itself.
  int run(const shell::App&, std::function<void()> ready) override {
    ready();
    return 0;
  }
  shell::Result<std::shared_ptr<shell::TrayIcon>> create_tray(const shell::App& app, shell::TrayIconConfig config) override {
    return shell::gtk::create_status_item(app, std::move(config));
  }

 private:
  std::thread::id main_thread_;
};

}  // namespace tray_host
