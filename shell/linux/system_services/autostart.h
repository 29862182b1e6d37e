#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/core/plugins.h"
#include "shell/linux/shared/files.h"

namespace shell::gtk {

// The text of an XDG desktop entry that starts `executable` (quoted for the Exec key).
std::string autostart_entry(std::string_view name, const std::filesystem::path& executable);

// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<product name>.desktop
// ($HOME/.config without XDG_CONFIG_HOME), starting the executable. The folder is looked up
// on every call.
class XdgAutostart final : public LoginItemManager {
 public:
  // The product name comes from the configuration when the plugin is initialised.
  explicit XdgAutostart(std::filesystem::path executable = running_executable());
  XdgAutostart(std::string product_name, std::filesystem::path executable);

  Result<void> initialize(const App& app) override;
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  std::filesystem::path entry_path() const;

 private:
  std::string product_name_;
  std::filesystem::path executable_;
};

}  // namespace shell::gtk
