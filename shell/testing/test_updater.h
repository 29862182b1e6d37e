#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/updater.h"

namespace shell::testing {

// An update feed in memory: it offers one scripted release and records what was installed.
class TestUpdater final : public Updater {
 public:
  Result<std::unique_ptr<Configured>> build(Options options) override;

  // Scriptable by tests; read under the updater's own lock by each check.
  void offer(std::optional<std::string> version_text);
  std::optional<std::string> fail_build, fail_check, fail_download;

  std::vector<std::string> installed() const;  // version texts, in install order
  std::vector<Options> built_with() const;
  int checks() const;

 private:
  friend class TestConfiguredUpdater;
  mutable std::mutex mutex_;
  std::optional<std::string> offered_;
  std::vector<std::string> installed_;
  std::vector<Options> built_with_;
  int checks_ = 0;
};

}  // namespace shell::testing
