#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/core/plugins.h"

namespace shell::gtk {

class LinuxPlatform;

// GtkApplication's bus-name uniqueness: a second launch registers as remote, hands its command
// line and working directory to the primary and ends with 0 before the app builds any further.
class GtkSingleInstance final : public SingleInstance {
 public:
  GtkSingleInstance(std::shared_ptr<LinuxPlatform> platform, Callback callback);
  Result<void> initialize(const App& app) override;

 private:
  std::shared_ptr<LinuxPlatform> platform_;
  Callback callback_;
};

// The desktop's default handler for the URI's scheme, through GIO, started without the
// environment variables the shell set for itself.
class GioUrlOpener final : public UrlOpener {
 public:
  explicit GioUrlOpener(std::vector<std::string> own_variables = {}) : own_variables_(std::move(own_variables)) {}
  Result<void> open_url(const std::string& url) override;

 private:
  std::vector<std::string> own_variables_;
};

}  // namespace shell::gtk
