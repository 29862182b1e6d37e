#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/context.h"
#include "shell/core/lock.h"
#include "shell/core/updater.h"

namespace quorvel {

// The outcome of one update check.
struct UpdateCheck {
  enum class Kind { current, ready, failed };
  Kind kind = Kind::current;
  std::string version;  // the installed release, for ready only
  std::string reason;   // the updater's own text, for failed only: the settings show it

  static UpdateCheck current() { return {Kind::current, {}, {}}; }
  static UpdateCheck ready(std::string version) { return {Kind::ready, std::move(version), {}}; }
  static UpdateCheck failed(std::string reason) { return {Kind::failed, {}, std::move(reason)}; }
  bool operator==(const UpdateCheck&) const = default;
};

// "current", "ready", "failed": the `kind` of the page's record.
std::string_view update_check_kind_name(UpdateCheck::Kind kind);

// The last outcome; none until the first check ends. A ready outcome names the release on disk:
// only the install of another release replaces it, and a check offering that same release
// again installs nothing.
struct UpdateState {
  shell::Guarded<std::optional<UpdateCheck>> last_check{"update lock"};
};

// Called after each check of the loop (the status item's menu is rebuilt).
using RefreshCallback = std::function<void(const shell::App&)>;

// The run step manages the empty state before the application is built.
void manage_update_state(shell::AppBuilder& builder);

// Any difference, an older release or one differing only in build metadata too, installs it.
bool version_differs(const shell::SemanticVersion& running, const shell::SemanticVersion& offered);

// Checks the feed, installs a release that differs from the running one and from the one
// already installed, and stores the outcome. Never fails: every error becomes a failed outcome
// that carries its text.
asio::awaitable<UpdateCheck> run_update_check(shell::App app);

// First after 30 s, then 86400 s after the end of each check; empties a failed outcome of its
// own so that the status item offers a fresh check.
asio::awaitable<void> update_check_loop(shell::App app, RefreshCallback refresh);
void spawn_update_check_loop(const shell::App& app, RefreshCallback refresh);

std::optional<UpdateCheck> last_update_check(const shell::App& app);

// The bodies of the page's commands.
asio::awaitable<shell::Result<UpdateCheck>> check_for_updates(shell::App app, RefreshCallback refresh);
// Restarts into a ready update (and does not return); otherwise changes nothing.
shell::Result<void> restart_to_update(const shell::App& app);

}  // namespace quorvel
