/*
 * Builds a Backend over the given test platform. Each maker returns a new in-memory test object on
 * every call. The single-instance and shortcut makers hand the shell's callback or handler on to
 * the object they make.
 */
#include "shell/testing/test_backend.h"

#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"

namespace shell::testing {

Backend test_backend(std::shared_ptr<TestPlatform> platform) {
  Backend backend;
  backend.platform = std::move(platform);
  backend.single_instance = [](SingleInstance::Callback callback) {
    return std::make_shared<TestSingleInstance>(std::move(callback));
  };
  backend.native_panels = [] { return std::make_shared<NativePanelManager>(); };
  backend.key_value_store = [] { return std::make_shared<MemoryKeyValueStore>(); };
  backend.url_opener = [] { return std::make_shared<TestUrlOpener>(); };
  backend.login_items = [] { return std::make_shared<TestLoginItems>(); };
  backend.updater = [] { return std::make_shared<TestUpdater>(); };
  backend.global_shortcuts = [](GlobalShortcuts::Handler handler) {
    return std::make_shared<TestGlobalShortcuts>(std::move(handler));
  };
  return backend;
}

}  // namespace shell::testing
