#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/core/platform.h"
#include "shell/core/plugins.h"
#include "shell/core/updater.h"

namespace shell {

// What a platform offers the run step: the platform itself and a maker for each plugin.
struct Backend {
  std::shared_ptr<Platform> platform;
  std::function<std::shared_ptr<SingleInstance>(SingleInstance::Callback)> single_instance;
  std::function<std::shared_ptr<NativePanelManager>()> native_panels;
  std::function<std::shared_ptr<KeyValueStore>()> key_value_store;
  std::function<std::shared_ptr<UrlOpener>()> url_opener;
  // The login item starts the executable itself, named after the package's product name.
  std::function<std::shared_ptr<LoginItemManager>()> login_items;
  std::function<std::shared_ptr<Updater>()> updater;
  std::function<std::shared_ptr<GlobalShortcuts>(GlobalShortcuts::Handler)> global_shortcuts;
};

}  // namespace shell
