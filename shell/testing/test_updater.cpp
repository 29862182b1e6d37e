/*
 * An in-memory update feed. build hands out checkers that keep a reference to the TestUpdater, so
 * the feed must outlive every checker it builds. Each check and install reads or writes the feed's
 * fields under its mutex. Tests script a version text with offer and failures through the fail_*
 * fields, then read installed, built_with and checks.
 */
#include "shell/testing/test_updater.h"

namespace shell::testing {

class TestConfiguredUpdater final : public Updater::Configured {
 public:
  TestConfiguredUpdater(TestUpdater& feed, Updater::Options options) : feed_(feed), options_(std::move(options)) {}

  asio::awaitable<Result<std::optional<UpdateRelease>>> check() override {
    std::optional<std::string> offered;
    {
      std::lock_guard lock(feed_.mutex_);
      // The check is counted before the failure check, so failed checks also show in checks().
      ++feed_.checks_;
      if (feed_.fail_check) co_return fail(*feed_.fail_check);
      offered = feed_.offered_;
    }
    if (!offered) co_return std::optional<UpdateRelease>();
    auto version = parse_semantic_version(*offered);
    if (!version) co_return fail("the manifest's version is not a semantic version: " + *offered);
    // When should_install declines the offered version against the running one, the check reports
    // no release rather than an error.
    if (!options_.should_install(options_.running_version, *version)) co_return std::optional<UpdateRelease>();
    co_return UpdateRelease{*version, "https://updates.test/quorvel-" + *offered, "signature"};
  }

  asio::awaitable<Result<void>> download_and_install(const UpdateRelease& release) override {
    std::lock_guard lock(feed_.mutex_);
    if (feed_.fail_download) co_return fail(*feed_.fail_download);
    feed_.installed_.push_back(release.version.text());
    co_return Result<void>();
  }

 private:
  TestUpdater& feed_;
  Updater::Options options_;
};

Result<std::unique_ptr<Updater::Configured>> TestUpdater::build(Options options) {
  std::lock_guard lock(mutex_);
  // The options are recorded before the failure check, so refused builds still show in built_with.
  built_with_.push_back(options);
  if (fail_build) return fail(*fail_build);
  return std::make_unique<TestConfiguredUpdater>(*this, std::move(options));
}

void TestUpdater::offer(std::optional<std::string> version_text) {
  std::lock_guard lock(mutex_);
  offered_ = std::move(version_text);
}

std::vector<std::string> TestUpdater::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::vector<Updater::Options> TestUpdater::built_with() const {
  std::lock_guard lock(mutex_);
  return built_with_;
}

int TestUpdater::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

}  // namespace shell::testing
