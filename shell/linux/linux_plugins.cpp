/*
 * Two Linux plugins. One makes the app a single instance: it registers the app with the platform,
 * hands a remote launch over to the primary, and passes later launches' arguments and working
 * directory to a callback. The other opens a URI with GIO's default handler.
 */
#include "shell/linux/linux_plugins.h"

#include <gio/gio.h>

#include "shell/core/app.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

GtkSingleInstance::GtkSingleInstance(std::shared_ptr<LinuxPlatform> platform, Callback callback)
    : platform_(std::move(platform)), callback_(std::move(callback)) {}

Result<void> GtkSingleInstance::initialize(const App& app) {
  auto registered = platform_->register_application(app);
  if (!registered) return fail(registered.error());
  if (platform_->is_remote()) platform_->hand_over_to_primary();
  std::weak_ptr<detail::AppCore> core = app.core();
  // The handler keeps only a weak reference to the app core, so a launch that arrives after the
  // app has ended is dropped instead of reviving the core.
  platform_->on_second_instance([core, callback = callback_](std::vector<std::string> args, std::string cwd) {
    if (auto alive = core.lock(); alive && callback) callback(App(alive), std::move(args), std::move(cwd));
  });
  return {};
}

Result<void> GioUrlOpener::open_url(const std::string& url) {
  ErrorSlot error;
  auto launch = Ref<GAppLaunchContext>::adopt(g_app_launch_context_new());
  // Unsetting happens only in the launch context, so the started handler does not inherit these
  // variables while this process keeps them.
  for (const std::string& name : own_variables_) g_app_launch_context_unsetenv(launch.get(), name.c_str());
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), error.out()))
    return fail(error ? error.message() : "no application opens " + url);
  return {};
}

}  // namespace shell::gtk
