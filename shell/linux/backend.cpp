/*
 * Assembles the GTK backend. It reads the command line for automation, decides GPU use and the
 * environment settings that follow from it, and builds one shared LinuxPlatform with its secret
 * store and tray maker. It then fills Backend with factories for the other services, each a lambda
 * called later; those that capture the platform keep it alive as long as they exist.
 */
#include "shell/linux/backend.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/linux/hot_keys/global_shortcuts.h"
#include "shell/linux/hot_keys/portal_shortcuts.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/linux_plugins.h"
#include "shell/linux/status_item/status_item.h"
#include "shell/linux/system_services/autostart.h"
#include "shell/linux/system_services/json_file_store.h"
#include "shell/linux/system_services/secret_service.h"
#include "shell/linux/system_services/updater.h"
#include "shell/linux/web_page/web_view_settings.h"

namespace shell {

namespace {

// Only arguments after the program name count, and only in builds with SHELL_AUTOMATION_ALLOWED;
// elsewhere the answer is always false and `(void)args` silences the unused parameter.
bool automation_requested(const std::vector<std::string>& args) {
#if SHELL_AUTOMATION_ALLOWED
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") return true;
#endif
  (void)args;
  return false;
}

}  // namespace

Backend linux_backend(int argc, char** argv) {
  // Includes argv[0]; the whole list is handed to the platform.
  std::vector<std::string> args(argv, argv + argc);
  gtk::LinuxOptions options;
  options.automation = automation_requested(args);
  options.unique = !options.automation;
  // WebKitWebDriver's screenshots never answer for a view that paints without compositing
  // (WebKitGTK 2.50), so a session under a driver keeps WebKit's default.
  options.gpu = options.automation || gtk::has_gpu(gtk::gpu_probe_of_this_system());
  // When a setting comes back, it joins own_variables before the platform is built, so the
  // platform receives it with its options.
  if (auto set = gtk::paint_without_compositing_unless_gpu(options.gpu)) options.own_variables.push_back(*set);
  // A copy for the URL opener's factory, which captures it by value and so does not depend on
  // `options` still existing when it runs.
  std::vector<std::string> own_variables = options.own_variables;
  auto platform = std::make_shared<gtk::LinuxPlatform>(std::move(args), options);

  platform->set_secret_store(gtk::make_secret_service_store());
  platform->set_tray_maker(gtk::create_status_item);

  Backend backend;
  backend.platform = platform;
  // Each call builds a new GtkSingleInstance around the one shared platform.
  backend.single_instance = [platform](SingleInstance::Callback callback) {
    return std::make_shared<gtk::GtkSingleInstance>(platform, std::move(callback));
  };
  backend.native_panels = [] { return std::make_shared<NativePanelManager>(); };
  // Each call makes a fresh store set and adds one more exit hook. The hook holds the stores
  // weakly, so it never keeps them alive, and flushes them at exit only if something still owns
  // them.
  backend.key_value_store = [platform] {
    auto stores = std::make_shared<gtk::JsonFileStores>();
    std::weak_ptr<gtk::JsonFileStores> weak = stores;
    platform->add_exit_hook([weak] {
      if (auto alive = weak.lock()) alive->flush_all();
    });
    return stores;
  };
  backend.url_opener = [own_variables] { return std::make_shared<gtk::GioUrlOpener>(own_variables); };
  backend.login_items = [] { return std::make_shared<gtk::XdgAutostart>(); };
  backend.updater = [] { return std::make_shared<gtk::LinuxUpdater>(); };
  // Chosen at each call: portal shortcuts in a Wayland session, X11 key grabs otherwise.
  backend.global_shortcuts = [](GlobalShortcuts::Handler handler) -> std::shared_ptr<GlobalShortcuts> {
    if (gtk::is_wayland_session()) return std::make_shared<gtk::PortalGlobalShortcuts>(std::move(handler));
    return std::make_shared<gtk::X11GlobalShortcuts>(std::move(handler));
  };
  return backend;
}

}  // namespace shell
