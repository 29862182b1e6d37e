#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/result.h"
#include "src/shared/sign_in_state.h"

namespace quorvel {

struct AppState;

// What `start_google_sign_in` hands the page: the code that the browser page shows too.
struct MatchingCode {
  std::string code;
};
// {"code": …}
std::string matching_code_json(const MatchingCode& matching);

// The start reply as read.
struct Started {
  std::string id;
  std::string secret;
  std::string code;
};
// An object holding the three as strings (other members ignored; a missing, repeated or
// non-string one fails), or an array of exactly the three strings in that order.
shell::Result<Started> read_started(std::string_view body);

using RandomBytes = std::array<unsigned char, 32>;

// What the sign-in reaches outside the service connection. Each one is fire-and-forget except
// the browser open and the random source.
struct SignInHooks {
  std::function<shell::Result<void>(const std::string& url)> open_url;
  std::function<void()> refresh_tray_menu;
  std::function<void()> show_panel_on_main_thread;
  std::function<shell::Result<RandomBytes>()> random_bytes;
};
// The app's own: its URL opener, the status item's menu refresh, the panel's show and the
// system's secure random source. Tests replace what they watch.
SignInHooks default_sign_in_hooks(const shell::App& app);
shell::Result<RandomBytes> secure_random_bytes();

std::string unpadded_url_safe_base64(std::span<const unsigned char> bytes);
// The S256 proof-key challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// Appends {"id","secret","verifier"} of the attempt as compact JSON.
void write_sign_in_credentials(const PendingSignIn& attempt, std::string& out);

// `state` is the managed state; it outlives every task.
asio::awaitable<void> post_sign_in_cancel(const AppState& state, PendingSignIn attempt);
asio::awaitable<void> cancel_pending_sign_in(BrowserSignInState& sign_in, const AppState& state);

asio::awaitable<shell::Result<MatchingCode>> start_google_sign_in(shell::App app, AppState& state, SignInHooks hooks);
asio::awaitable<shell::Result<void>> finish_google_sign_in(shell::App app, AppState& state, SignInHooks hooks);

}  // namespace quorvel
