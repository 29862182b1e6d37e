/*
 * Reads and switches the login item through the LoginItemManager plugin. Both switching functions
 * call the caller's refresh afterwards, whether or not the switch worked, so a menu rebuilt by
 * refresh shows the manager's state as it reads at that moment.
 */
#include "src/updates/launch_at_login.h"

namespace quorvel {

bool launch_at_login_enabled(const shell::App& app) {
  return app.plugin<shell::LoginItemManager>().is_enabled().value_or(false);
}

void toggle_launch_at_login(const shell::App& app, const std::function<void(const shell::App&)>& refresh) {
  auto& login_items = app.plugin<shell::LoginItemManager>();
  if (login_items.is_enabled().value_or(false))
    (void)login_items.disable();
  else
    (void)login_items.enable();
  refresh(app);
}

shell::Result<void> set_launch_at_login(const shell::App& app, bool enabled,
                                        const std::function<void(const shell::App&)>& refresh) {
  auto& login_items = app.plugin<shell::LoginItemManager>();
  shell::Result<void> outcome = enabled ? login_items.enable() : login_items.disable();
  refresh(app);
  return outcome;
}

}  // namespace quorvel
