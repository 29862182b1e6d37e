/*
 * Runs the app's background update checks and the page's manual check through the shell updater,
 * and records each outcome in the shared UpdateState. A check builds fresh updater options: an
 * update-only HTTP client, the app's User-Agent, and the endpoints, key and running version from
 * the app context. It asks the feed for a release, then downloads and installs it when it differs
 * from both the running version and the release already installed. run_update_check is the only
 * writer of last_check here; the loop and check_for_updates call it and then refresh the UI, and
 * restart_to_update reads what it stored.
 */
#include "src/updates/updates.h"

#include <chrono>
#include <memory>

#include "src/api/http_client.h"
#include "src/shared/app_state.h"
#include "src/updates/update_fetch.h"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kFirstCheckDelay{30};
// One day. The loop sleeps this long after each check ends, so the next check starts a day plus
// the previous check's own duration after that check began.
constexpr std::chrono::seconds kCheckInterval{86400};

// The release that an earlier check of this process installed, when there is one.
std::optional<shell::SemanticVersion> installed_release(const shell::App& app) {
  // Only a ready outcome names a release on disk. A ready version text that does not parse counts
  // as none, so that release could be installed again.
  auto last = last_update_check(app);
  if (!last || last->kind != UpdateCheck::Kind::ready) return std::nullopt;
  auto version = shell::parse_semantic_version(last->version);
  if (!version) return std::nullopt;
  return *version;
}

shell::Result<shell::Updater::Options> updater_options(const shell::App& app) {
  auto client = build_update_http_client();
  if (!client) return shell::fail(client.error());
  // An app that manages no AppState fetches with an empty User-Agent string.
  std::string user_agent = app.has_state<AppState>() ? app.state<AppState>().user_agent : std::string();
  const shell::AppContext& context = app.context();
  // The release on disk is not fetched and written again at every daily check.
  auto should_install = [installed = installed_release(app)](const shell::SemanticVersion& running,
                                                            const shell::SemanticVersion& offered) {
    // `installed` is captured once, when the options are built, so it reflects last_check at the
    // start of this check. Example: running 1.2.0, offered 1.3.0, installed 1.3.0 gives differs =
    // true but equal to installed, so false and nothing is downloaded.
    return version_differs(running, offered) && !(installed && *installed == offered);
  };
  // The client was checked above, so dereferencing it is valid; update_fetch receives its own copy
  // of the shared pointer.
  return shell::Updater::Options{
      .endpoints = context.updater.endpoints,
      .pubkey = context.updater.pubkey,
      .running_version = context.package.version,
      .should_install = std::move(should_install),
      .fetch = update_fetch(*client, std::move(user_agent)),
  };
}

// One check, and the install of a differing release.
asio::awaitable<UpdateCheck> check_and_install(shell::App app) {
  // Every failure, from building the options to installing, becomes a failed outcome carrying the
  // error text, so this coroutine itself never fails.
  auto options = updater_options(app);
  if (!options) co_return UpdateCheck::failed(options.error());
  auto updater = app.plugin<shell::Updater>().build(std::move(*options));
  if (!updater) co_return UpdateCheck::failed(updater.error());
  auto release = co_await (*updater)->check();
  if (!release) co_return UpdateCheck::failed(release.error());
  // An empty optional release means nothing is to be installed and maps to current.
  if (!*release) co_return UpdateCheck::current();
  auto installed = co_await (*updater)->download_and_install(**release);
  if (!installed) co_return UpdateCheck::failed(installed.error());
  // The stored version is the feed's text for the release, which installed_release parses again on
  // the next check.
  co_return UpdateCheck::ready((*release)->version.text());
}

}  // namespace

std::string_view update_check_kind_name(UpdateCheck::Kind kind) {
  switch (kind) {
    case UpdateCheck::Kind::current:
      return "current";
    case UpdateCheck::Kind::ready:
      return "ready";
    case UpdateCheck::Kind::failed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators; it is reported as failed.
  return "failed";
}

void manage_update_state(shell::AppBuilder& builder) { builder.manage(std::make_shared<UpdateState>()); }

bool version_differs(const shell::SemanticVersion& running, const shell::SemanticVersion& offered) {
  // Only equality is consulted, so any inequality counts, older releases included.
  return !(running == offered);
}

asio::awaitable<UpdateCheck> run_update_check(shell::App app) {
  UpdateCheck outcome = co_await check_and_install(app);
  // The lock is held from this read to the write below, with no co_await in between, so no other
  // check's outcome can land between them.
  auto last_check = app.state<UpdateState>().last_check.lock();
  // Example: stored ready 1.3.0, then a check that fails returns ready 1.3.0 and leaves it stored;
  // a later ready 1.4.0 replaces it.
  const bool holds_ready = *last_check && (*last_check)->kind == UpdateCheck::Kind::ready;
  // After an install, only another install changes what a restart runs.
  if (holds_ready && outcome.kind != UpdateCheck::Kind::ready) co_return **last_check;
  *last_check = outcome;
  co_return outcome;
}

asio::awaitable<void> update_check_loop(shell::App app, RefreshCallback refresh) {
  co_await app.runtime().sleep(kFirstCheckDelay);
  while (true) {
    UpdateCheck outcome = co_await run_update_check(app);
    if (outcome.kind == UpdateCheck::Kind::failed) {
      // Only the loop's own failure is cleared: a ready outcome stored meanwhile stays.
      auto last_check = app.state<UpdateState>().last_check.lock();
      // Resetting leaves no outcome, the same as before the first check.
      if (*last_check && (*last_check)->kind == UpdateCheck::Kind::failed) last_check->reset();
    }
    // Refresh runs after every check, whatever its kind.
    refresh(app);
    co_await app.runtime().sleep(kCheckInterval);
  }
}

void spawn_update_check_loop(const shell::App& app, RefreshCallback refresh) {
  // The loop coroutine is handed to the runtime and runs detached; its while loop has no exit.
  app.runtime().spawn(update_check_loop(app, std::move(refresh)));
}

std::optional<UpdateCheck> last_update_check(const shell::App& app) {
  // Copies the optional outcome out under the lock, so the caller gets a snapshot.
  return *app.state<UpdateState>().last_check.lock();
}

asio::awaitable<shell::Result<UpdateCheck>> check_for_updates(shell::App app, RefreshCallback refresh) {
  // The Result is always a value here, since run_update_check turns every error into a failed
  // outcome.
  UpdateCheck outcome = co_await run_update_check(app);
  refresh(app);
  co_return outcome;
}

shell::Result<void> restart_to_update(const shell::App& app) {
  auto last = last_update_check(app);
  // No outcome, or any kind but ready, falls through and returns success with nothing changed.
  if (last && last->kind == UpdateCheck::Kind::ready) app.restart();
  return {};
}

}  // namespace quorvel
