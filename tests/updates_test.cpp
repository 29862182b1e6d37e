// The self-update state, its loop and the update commands, and launch at login, on the
// in-memory backend with a scripted update feed.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "shell/core/app.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"
#include "src/updates/launch_at_login.h"
#include "src/updates/updates.h"

namespace {

using quorvel::UpdateCheck;
using namespace std::chrono_literals;

// Parses a version literal for the tests. An unparseable text fails the current test through
// EXPECT_TRUE but still returns a default SemanticVersion, so the calling expression can finish.
shell::SemanticVersion version(std::string_view text) {
  auto parsed = shell::parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(shell::SemanticVersion{});
}

// Builds an App on the test platform for each test, with a scripted login-item manager and a
// scripted update feed registered as plugins, the update state added by manage_update_state,
// running version 1.0.0 and a single update endpoint. `refreshes` counts the calls to `refresh`,
// the callback handed to the update and login commands, so the tests can tell how often the UI
// would have been asked to redraw.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder builder(platform);
    builder.plugin<shell::LoginItemManager>(login_items);
    builder.plugin<shell::Updater>(feed);
    // The update state is added to the builder before build(), so the built App carries it for
    // run_update_check and last_update_check.
    quorvel::manage_update_state(builder);
    shell::AppContext context;
    context.package.version = version("1.0.0");
    context.updater = {.endpoints = {"https://updates.test/latest.json"}, .pubkey = "cHVia2V5"};
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built);
    // A fatal failure in SetUp makes gtest skip the test body, so every body that runs has an
    // engaged `app`.
    app.emplace(*built);
  }

  // Runs one awaitable to its end on the manual runtime.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Spawns the awaitable on the platform runtime's executor and drives the manual runtime with
    // run_until until the completion handler has stored a value. An exception thrown by the task
    // is rethrown from inside that completion handler.
    std::optional<T> result;
    asio::co_spawn(platform->runtime().executor(), std::move(task),
                   [&](std::exception_ptr error, T value) {
                     if (error) std::rethrow_exception(error);
                     result = std::move(value);
                   });
    EXPECT_TRUE(platform->run_until([&] { return result.has_value(); }));
    return std::move(*result);
  }

  // check() runs one complete update check; stored() only reads the outcome the update state holds
  // now, without running anything.
  UpdateCheck check() { return run(quorvel::run_update_check(*app)); }
  std::optional<UpdateCheck> stored() { return quorvel::last_update_check(*app); }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::testing::TestLoginItems> login_items = std::make_shared<shell::testing::TestLoginItems>();
  std::shared_ptr<shell::testing::TestUpdater> feed = std::make_shared<shell::testing::TestUpdater>();
  std::optional<shell::App> app;
  int refreshes = 0;
  quorvel::RefreshCallback refresh = [this](const shell::App&) { ++refreshes; };
};

}  // namespace

// version_differs is true for any difference at all, including build metadata, pre-release tags
// and an older offered version. A downgrade therefore counts as an update, and only an identical
// version is current.
TEST(VersionDiffers, AnyDifferenceInstalls) {
  struct Case {
    const char* running;
    const char* offered;
    bool differs;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", false},
      {"1.0.0-beta.2+build.7", "1.0.0-beta.2+build.7", false},
      {"1.2.0", "1.1.9", true},
      {"1.0.0", "0.9.0", true},
      {"1.0.0", "1.0.1", true},
      {"1.0.0", "2.0.0", true},
      {"1.0.0", "1.0.0+build.2", true},
      {"1.0.0+build.1", "1.0.0+build.2", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0-rc.2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quorvel::version_differs(version(c.running), version(c.offered)), c.differs)
        << c.running << " -> " << c.offered;
}

// After one check the feed has been built once, with the configured endpoints, pubkey text and
// running version, plus a fetch function and a should_install predicate. That predicate accepts an
// older offer, as version_differs does.
TEST_F(Updates, TheUpdaterIsBuiltFromTheConfiguration) {
  feed->offer("1.0.0");
  EXPECT_EQ(check(), UpdateCheck::current());
  auto options = feed->built_with();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].endpoints, std::vector<std::string>{"https://updates.test/latest.json"});
  EXPECT_EQ(options[0].pubkey, "cHVia2V5");
  EXPECT_EQ(options[0].running_version, version("1.0.0"));
  ASSERT_TRUE(options[0].fetch);
  EXPECT_TRUE(options[0].should_install(version("1.0.0"), version("0.9.0")));
}

TEST_F(Updates, OutcomesOfEachCheck) {
  struct Step {
    std::optional<std::string> offer;
    std::optional<std::string> fail_build, fail_check, fail_download;
    UpdateCheck expected;
  };
  // The steps run in order against one app, so each step also checks that stored() follows the
  // latest outcome. An absent offer counts as current. A failure in build, check or download
  // becomes failed with the feed's own message. Only the last step reaches an install, so
  // installed() ends up holding 0.9.0 alone.
  const Step steps[] = {
      {"1.0.0", {}, {}, {}, UpdateCheck::current()},
      {{}, {}, {}, {}, UpdateCheck::current()},
      {"1.1.0", "no endpoint", {}, {}, UpdateCheck::failed("no endpoint")},
      {"1.1.0", {}, "the manifest is not JSON", {}, UpdateCheck::failed("the manifest is not JSON")},
      {"1.0.0", {}, {}, {}, UpdateCheck::current()},
      {"1.1.0", {}, {}, "Download request failed with status: 404",
       UpdateCheck::failed("Download request failed with status: 404")},
      // An older release installs too.
      {"0.9.0", {}, {}, {}, UpdateCheck::ready("0.9.0")},
  };
  for (const Step& step : steps) {
    feed->offer(step.offer);
    feed->fail_build = step.fail_build;
    feed->fail_check = step.fail_check;
    feed->fail_download = step.fail_download;
    EXPECT_EQ(check(), step.expected);
    EXPECT_EQ(stored(), step.expected);
  }
  EXPECT_EQ(feed->installed(), std::vector<std::string>{"0.9.0"});
}

TEST_F(Updates, AReadyOutcomeNamesTheReleaseOnDisk) {
  // Once 1.2.0 is ready, offering it again, a failed check, an offer of the running 1.0.0 and a
  // failed download of 1.3.0 all keep reporting 1.2.0. The failed download adds nothing to
  // installed().
  feed->offer("1.2.0");
  EXPECT_EQ(check(), UpdateCheck::ready("1.2.0"));
  // The same release again installs nothing; a failure or the running version keeps it.
  EXPECT_EQ(check(), UpdateCheck::ready("1.2.0"));
  feed->fail_check = "offline";
  EXPECT_EQ(check(), UpdateCheck::ready("1.2.0"));
  feed->fail_check.reset();
  feed->offer("1.0.0");
  EXPECT_EQ(check(), UpdateCheck::ready("1.2.0"));
  feed->offer("1.3.0");
  feed->fail_download = "Download request failed with status: 500";
  EXPECT_EQ(check(), UpdateCheck::ready("1.2.0"));
  EXPECT_EQ(feed->installed(), std::vector<std::string>{"1.2.0"});

  // Another release replaces it on disk, and the outcome says so.
  feed->fail_download.reset();
  EXPECT_EQ(check(), UpdateCheck::ready("1.3.0"));
  EXPECT_EQ(stored(), UpdateCheck::ready("1.3.0"));
  EXPECT_EQ(check(), UpdateCheck::ready("1.3.0"));
  EXPECT_EQ(feed->installed(), (std::vector<std::string>{"1.2.0", "1.3.0"}));
}

// The loop's first check comes 30 s after spawning (29 s gives none), then every 86400 s. A
// failure of the loop's own check calls refresh but leaves nothing stored. A check from elsewhere
// does store its failure, and the loop's next successful check replaces it. checks() counts both
// kinds: three loop checks plus one manual call make 4.
TEST_F(Updates, TheLoopWaitsThenChecksDailyAndClearsItsOwnFailure) {
  feed->fail_check = "offline";
  quorvel::spawn_update_check_loop(*app, refresh);
  // run_until_idle lets the spawned loop reach its first wait before the clock moves.
  platform->run_until_idle();
  platform->advance(29s);
  EXPECT_EQ(feed->checks(), 0);
  platform->advance(1s);
  EXPECT_TRUE(platform->run_until([&] { return refreshes == 1; }));
  EXPECT_EQ(feed->checks(), 1);
  EXPECT_EQ(stored(), std::nullopt);

  // A failure of another check stays until the loop's next own check.
  EXPECT_EQ(run(quorvel::check_for_updates(*app, refresh)), UpdateCheck::failed("offline"));
  EXPECT_EQ(stored(), UpdateCheck::failed("offline"));
  EXPECT_EQ(refreshes, 2);

  platform->advance(86399s);
  // Two checks so far: the loop's first and the manual one. The loop's second check is due 86400 s
  // after its first, one second from here.
  EXPECT_EQ(feed->checks(), 2);
  feed->fail_check.reset();
  feed->offer("1.0.0");
  platform->advance(1s);
  EXPECT_TRUE(platform->run_until([&] { return refreshes == 3; }));
  EXPECT_EQ(stored(), UpdateCheck::current());

  feed->offer("1.1.0");
  platform->advance(86400s);
  EXPECT_TRUE(platform->run_until([&] { return refreshes == 4; }));
  EXPECT_EQ(stored(), UpdateCheck::ready("1.1.0"));
  EXPECT_EQ(feed->checks(), 4);
}

// restart_to_update succeeds without restarting before any check, after a failed check and after a
// current one. Only a ready outcome restarts, which the test platform reports by throwing
// RestartRequested and setting `restarted`.
TEST_F(Updates, RestartOnlyWithAReadyUpdate) {
  ASSERT_TRUE(quorvel::restart_to_update(*app));
  feed->fail_check = "offline";
  check();
  ASSERT_TRUE(quorvel::restart_to_update(*app));
  feed->fail_check.reset();
  feed->offer("1.0.0");
  check();
  ASSERT_TRUE(quorvel::restart_to_update(*app));
  EXPECT_FALSE(platform->restarted);

  feed->offer("1.1.0");
  EXPECT_EQ(run(quorvel::check_for_updates(*app, refresh)), UpdateCheck::ready("1.1.0"));
  // check_for_updates calls refresh once for its check.
  EXPECT_EQ(refreshes, 1);
  EXPECT_THROW((void)quorvel::restart_to_update(*app), shell::testing::RestartRequested);
  EXPECT_TRUE(platform->restarted);
}

// launch_at_login_enabled asks the manager on every call rather than caching, so after the refused
// disable it still reports on. set_launch_at_login calls refresh even when the manager refuses,
// and returns the manager's error text.
TEST_F(Updates, LaunchAtLoginAsksTheManagerEachTime) {
  EXPECT_FALSE(quorvel::launch_at_login_enabled(*app));
  ASSERT_TRUE(quorvel::set_launch_at_login(*app, true, refresh));
  EXPECT_TRUE(quorvel::launch_at_login_enabled(*app));
  EXPECT_EQ(refreshes, 1);

  login_items->fail_disable = "the autostart folder is read-only";
  auto refused = quorvel::set_launch_at_login(*app, false, refresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the autostart folder is read-only");
  EXPECT_EQ(refreshes, 2);
  EXPECT_TRUE(quorvel::launch_at_login_enabled(*app));

  // The status item's entry drops errors; a failed query counts as off and turns it on.
  quorvel::toggle_launch_at_login(*app, refresh);
  EXPECT_TRUE(login_items->enabled);
  login_items->fail_disable.reset();
  quorvel::toggle_launch_at_login(*app, refresh);
  EXPECT_FALSE(login_items->enabled);
  login_items->fail_query = "no answer";
  quorvel::toggle_launch_at_login(*app, refresh);
  EXPECT_TRUE(login_items->enabled);
  // The failed query makes launch_at_login_enabled report off even though the item is enabled. The
  // toggle read that failure as off, so it enabled the item. The five refreshes are two sets plus
  // three toggles.
  EXPECT_FALSE(quorvel::launch_at_login_enabled(*app));
  EXPECT_EQ(refreshes, 5);
}
