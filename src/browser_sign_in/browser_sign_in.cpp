/*
 * Signs the desktop app in through the browser with a verifier and challenge pair. The start step
 * posts the challenge, records the pending attempt and opens the sign-in page. The finish step
 * polls the exchange endpoint with the attempt's id, secret and verifier until a token comes back,
 * then stores that token in the session. A generation counter, raised on every cancel and every
 * start, lets each step see that its attempt has been overtaken. `pending` is only written under
 * its lock, after the generation has been checked. Failures come back as short error-code strings.
 */
#include "src/browser_sign_in/browser_sign_in.h"

#include <sodium.h>

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"
#include "src/api/request.h"
#include "src/api/session.h"
#include "src/panel/panel_window.h"
#include "src/shared/app_state.h"
#include "src/tray/tray.h"

namespace quorvel {

namespace {

constexpr std::string_view kStartPath = "/api/auth/desktop/start";
constexpr std::string_view kExchangePath = "/api/auth/desktop/exchange";
constexpr std::string_view kCancelPath = "/api/auth/desktop/cancel";

// These codes are the whole failure text handed back to callers.
constexpr std::string_view kCancelled = "DESKTOP_SIGN_IN_CANCELLED";
constexpr std::string_view kInvalid = "DESKTOP_SIGN_IN_INVALID";
constexpr std::string_view kBrowserOpenFailed = "BROWSER_OPEN_FAILED";
constexpr std::string_view kKeychainError = "KEYCHAIN_ERROR";
constexpr std::string_view kInternalError = "INTERNAL_ERROR";

constexpr std::chrono::seconds kExchangeInterval{2};
// From 300 seconds on the attempt is given up.
constexpr std::int64_t kOldestPolledAgeSeconds = 299;

std::unexpected<std::string> fail_with(std::string_view text) { return shell::fail(std::string(text)); }

std::string credentials_text(const PendingSignIn& attempt) {
  std::string out;
  write_sign_in_credentials(attempt, out);
  return out;
}

// A `now` at or before `then` counts as zero, so a clock that steps back never yields a negative
// age.
std::int64_t whole_seconds_since(shell::Instant then, shell::Instant now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The token of a 200 exchange reply that says "signed-in", none for "pending", or the error.
struct ExchangeOutcome {
  bool pending = false;
  std::string token;
};

// For example, {"status":"pending"} gives a pending outcome, and
// {"status":"signed-in","token":"t"} gives token "t". A missing or non-string token, or any other
// status, gives INTERNAL_ERROR.
shell::Result<ExchangeOutcome> read_exchange_reply(const std::string& body) {
  auto json = shell::parse_json(body);
  if (json.is_discarded() || !json.is_object()) return fail_with(kInternalError);
  auto status = json.find("status");
  if (status == json.end() || !status->is_string()) return fail_with(kInternalError);
  const auto& text = status->get_ref<const std::string&>();
  if (text == "pending") return ExchangeOutcome{.pending = true};
  if (text != "signed-in") return fail_with(kInternalError);
  auto token = json.find("token");
  if (token == json.end() || !token->is_string()) return fail_with(kInternalError);
  return ExchangeOutcome{.token = token->get<std::string>()};
}

}  // namespace

std::string matching_code_json(const MatchingCode& matching) {
  nlohmann::ordered_json json;
  json["code"] = matching.code;
  // The `replace` handler puts U+FFFD in place of invalid UTF-8 rather than letting `dump` throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts either an array of exactly three strings, read in the order id, secret, code, or an
// object with those three string members.
shell::Result<Started> read_started(std::string_view body) {
  static const std::set<std::string, std::less<>> kFields = {"id", "secret", "code"};
  bool repeated = false;
  std::set<std::string, std::less<>> seen;
  nlohmann::json::parser_callback_t watch_members = [&](int depth, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
    // Depth 1 is the top-level object's own keys. The parsed object keeps a single value per name,
    // so a repeated id, secret or code can only be caught while parsing. Repeats of other names
    // are allowed.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (kFields.contains(name) && !seen.insert(name).second) repeated = true;
    }
    return true;
  };
  auto json = shell::parse_json(body, watch_members);
  if (json.is_discarded()) return fail_with(kInternalError);

  if (json.is_array()) {
    if (json.size() != 3 || !json[0].is_string() || !json[1].is_string() || !json[2].is_string())
      return fail_with(kInternalError);
    return Started{json[0].get<std::string>(), json[1].get<std::string>(), json[2].get<std::string>()};
  }
  if (!json.is_object() || repeated) return fail_with(kInternalError);
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto id = text_member("id");
  auto secret = text_member("secret");
  auto code = text_member("code");
  if (!id || !secret || !code) return fail_with(kInternalError);
  return Started{std::move(*id), std::move(*secret), std::move(*code)};
}

shell::Result<RandomBytes> secure_random_bytes() {
  // `sodium_init` returns 1 when it is already initialised, so calling it on each request is fine;
  // only a negative result fails.
  if (sodium_init() < 0) return fail_with("no secure random source");
  RandomBytes bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

SignInHooks default_sign_in_hooks(const shell::App& app) {
  return SignInHooks{
      .open_url = [app](const std::string& url) { return app.plugin<shell::UrlOpener>().open_url(url); },
      .refresh_tray_menu = [app] { refresh_tray_menu(app); },
      .show_panel_on_main_thread = [app] { show_panel_on_main_thread(app); },
      .random_bytes = &secure_random_bytes,
  };
}

std::string unpadded_url_safe_base64(std::span<const unsigned char> bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes a terminating NUL. A 32-byte SHA-256 digest gives 44, which
  // becomes 43 characters after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// The challenge is the unpadded URL-safe base64 of the SHA-256 of the verifier's bytes: 43
// characters for any verifier.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return unpadded_url_safe_base64(digest);
}

// Appends to `out` rather than replacing it. Members are written in the order id, secret,
// verifier.
void write_sign_in_credentials(const PendingSignIn& attempt, std::string& out) {
  nlohmann::ordered_json json;
  json["id"] = attempt.id;
  json["secret"] = attempt.secret;
  json["verifier"] = attempt.verifier;
  out += json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the attempt by value, so it stays alive across the await. The reply is ignored.
asio::awaitable<void> post_sign_in_cancel(const AppState& state, PendingSignIn attempt) {
  (void)co_await send_request(state, "POST", std::string(kCancelPath), std::nullopt, credentials_text(attempt));
}

asio::awaitable<void> cancel_pending_sign_in(BrowserSignInState& sign_in, const AppState& state) {
  std::optional<PendingSignIn> taken;
  {
    // Raising the generation and taking `pending` under one lock means a start or finish that
    // checks the generation later sees the change before it can store anything. The cancel is only
    // posted when an attempt was actually pending.
    auto pending = sign_in.pending.lock();
    sign_in.generation.fetch_add(1);
    taken = std::exchange(*pending, std::nullopt);
  }
  if (taken) co_await post_sign_in_cancel(state, std::move(*taken));
}

// g++ 12 takes the frames of these two coroutines, which Asio's awaitable frame allocates and frees
// with its own recycling operator new and delete, for a mismatched pair
// (-Wmismatched-new-delete). It reports the false alarm at the end of each function, where a
// pragma around Asio's include does not reach, so it is silenced for these two alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<shell::Result<MatchingCode>> start_google_sign_in(shell::App app, AppState& state, SignInHooks hooks) {
  BrowserSignInState& sign_in = state.sign_in;
  co_await cancel_pending_sign_in(sign_in, state);
  // Counts past the cancel's own raise. For example, generation 4 becomes 5 in the cancel and 6
  // here, and 6 is this attempt's number.
  const std::uint64_t attempt_number = sign_in.generation.fetch_add(1) + 1;

  auto random = hooks.random_bytes();
  if (!random) co_return fail_with(kInternalError);
  std::string verifier = unpadded_url_safe_base64(*random);
  // From here on the verifier exists only in encoded form; the raw bytes are wiped.
  sodium_memzero(random->data(), random->size());

  nlohmann::ordered_json start_body;
  start_body["challenge"] = pkce_challenge(verifier);
  auto reply = co_await send_request(state, "POST", std::string(kStartPath), std::nullopt, start_body.dump());
  if (!reply) co_return shell::fail(reply.error());
  if (reply->status != 200) co_return shell::fail(error_code_from_body(reply->body));
  auto started = read_started(reply->body);
  if (!started) co_return fail_with(kInternalError);

  PendingSignIn attempt{
      .id = started->id,
      .secret = started->secret,
      .verifier = std::move(verifier),
      .started_at = app.runtime().now(),
      .generation = attempt_number,
  };
  bool stored = false;
  {
    auto pending = sign_in.pending.lock();
    if (sign_in.generation.load() == attempt_number) {
      *pending = attempt;
      stored = true;
    }
  }
  if (!stored) {
    co_await post_sign_in_cancel(state, std::move(attempt));
    co_return fail_with(kCancelled);
  }

  // The id goes in exactly as the service sent it.
  std::string page = state.base_url + "/api/auth/oauth/google?desktopAttempt=" + started->id;
  // A page that fails to open would leave the attempt waiting for nothing, so it is cancelled
  // along with the generation raise that comes with cancelling.
  if (!hooks.open_url(page)) {
    co_await cancel_pending_sign_in(sign_in, state);
    co_return fail_with(kBrowserOpenFailed);
  }
  co_return MatchingCode{std::move(started->code)};
}

asio::awaitable<shell::Result<void>> finish_google_sign_in(shell::App app, AppState& state, SignInHooks hooks) {
  BrowserSignInState& sign_in = state.sign_in;
  // Takes a copy so that no lock is held across the awaits below. The copy's generation identifies
  // this attempt in every later check.
  std::optional<PendingSignIn> copy = *sign_in.pending.lock();
  if (!copy) co_return fail_with(kCancelled);

  std::string token;
  while (true) {
    if (sign_in.generation.load() != copy->generation) co_return fail_with(kCancelled);
    // The age is counted in whole seconds and compared with strictly-greater. An age of 299.9 s
    // reads as 299 and is polled again; an age of 300 s stops.
    if (whole_seconds_since(copy->started_at, app.runtime().now()) > kOldestPolledAgeSeconds) {
      co_await cancel_pending_sign_in(sign_in, state);
      co_return fail_with(kInvalid);
    }
    auto reply =
        co_await send_request(state, "POST", std::string(kExchangePath), std::nullopt, credentials_text(*copy));
    if (!reply) co_return shell::fail(reply.error());
    // Any non-200 reply ends polling with the body's error code; only 200 with "pending" waits and
    // retries.
    if (reply->status != 200) co_return shell::fail(error_code_from_body(reply->body));
    auto outcome = read_exchange_reply(reply->body);
    if (!outcome) co_return shell::fail(outcome.error());
    if (!outcome->pending) {
      token = std::move(outcome->token);
      break;
    }
    // Counted from the reply, so the call's own duration is not part of the wait.
    co_await app.runtime().sleep(kExchangeInterval);
  }

  std::optional<std::string_view> not_kept;
  {
    auto pending = sign_in.pending.lock();
    // Checking again under the lock lets a cancel that arrived during the last exchange win.
    // Storing the token and clearing `pending` happen together, so nothing can cancel between
    // them.
    if (sign_in.generation.load() != copy->generation) {
      not_kept = kCancelled;
    } else if (store_session_token(state.session, token)) {
      *pending = std::nullopt;
    } else {
      not_kept = kKeychainError;
    }
  }
  if (not_kept) {
    // The service ends the session it has just opened.
    (void)co_await send_request(state, "POST", std::string(kLogoutRoute), std::move(token), std::nullopt);
    co_return fail_with(*not_kept);
  }
  // The tray and panel hooks run only after the token has been stored.
  hooks.refresh_tray_menu();
  hooks.show_panel_on_main_thread();
  co_return shell::Result<void>{};
}

#pragma GCC diagnostic pop

}  // namespace quorvel
