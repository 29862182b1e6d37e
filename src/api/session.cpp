#include "src/api/session.h"

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/core/json.h"
#include "src/shared/app_state.h"
#include "src/shared/text.h"

namespace quorvel {

namespace {

constexpr std::string_view kCodeSignInRoute = "/api/auth/otp/verify";
constexpr std::string_view kMarkerFile = "session.json";
constexpr std::string_view kDeletePendingKey = "signedOut";

bool says_session_ended(const std::string& body) {
  std::string code = error_code_from_body(body);
  return code == "UNAUTHENTICATED" || code == "SESSION_EXPIRED";
}

std::string compact_sorted(const nlohmann::json& json) {
  // nlohmann's objects are ordered maps, so every level comes out sorted by name.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a body begins as a JSON object or array would, after a byte-order mark and white space
// (which the page's reader skips). Only such a body can hold a token, and of those that the
// app's reader refuses, the page's takes some (nesting past the app's limit, a lone surrogate
// escape, a number past a double's range).
bool opens_object_or_array(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto first = body.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

// A reply of the e-mailed-code sign-in. Its "token" never reaches the page, whatever the
// status; only a 200 signs in with it. The rest of an object comes back compact and sorted by
// name; any other body passes unchanged, but one that begins as an object or an array and that
// the app cannot read is an error.
shell::Result<ApiReply> code_sign_in_reply(const Session& session, ApiReply reply) {
  const bool signs_in = reply.status == 200;
  auto json = shell::parse_json(reply.body);
  if (!json.is_object()) {
    if (signs_in || (json.is_discarded() && opens_object_or_array(reply.body))) return shell::fail("INTERNAL_ERROR");
    return reply;
  }
  auto token = json.find("token");
  if (!signs_in) {
    if (token == json.end()) return reply;
    json.erase(token);
    reply.body = compact_sorted(json);
    return reply;
  }
  if (token == json.end() || !token->is_string()) return shell::fail("INTERNAL_ERROR");
  std::string token_text = token->get<std::string>();
  json.erase(token);
  if (auto stored = store_session_token(session, std::move(token_text)); !stored) return shell::fail(stored.error());
  reply.body = compact_sorted(json);
  return reply;
}

}  // namespace

KeychainStore::KeychainStore(shell::SecretStore& secrets, std::string service, std::string account,
                             SignOutMarker marker)
    : secrets_(secrets),
      service_(std::move(service)),
      account_(std::move(account)),
      marker_(std::move(marker.store)),
      marker_unreadable_(marker.unreadable) {}

bool KeychainStore::delete_pending() {
  return marker_unreadable_ || (marker_ && marker_->get(kDeletePendingKey) == "true");
}

void KeychainStore::set_delete_pending(bool pending) {
  if (!marker_) return;
  marker_->set(kDeletePendingKey, pending ? "true" : "false");
  // Nothing more can be done when even the marker cannot be written; one that cannot be read
  // still counts as set.
  if (marker_->save()) marker_unreadable_ = false;
}

std::optional<std::string> KeychainStore::load() {
  if (delete_pending()) {
    remove();
    return std::nullopt;
  }
  if (!secrets_.available()) return std::nullopt;
  auto data = secrets_.find(service_, account_);
  if (!data || !decode_utf8_strict(*data)) return std::nullopt;
  return data;
}

shell::Result<void> KeychainStore::save(const std::string& token) {
  if (!secrets_.available()) return shell::fail("The Keychain is not available");
  if (auto stored = secrets_.store(service_, account_, token); !stored) return stored;
  // The new item replaced the one that had to go.
  if (delete_pending()) set_delete_pending(false);
  return {};
}

void KeychainStore::remove() {
  const bool removed = secrets_.available() && secrets_.remove(service_, account_).has_value();
  const bool pending = delete_pending();
  if (removed && pending) set_delete_pending(false);
  // An unreadable marker is replaced by one that says so.
  if (!removed && (!pending || marker_unreadable_)) set_delete_pending(true);
}

std::unique_ptr<CredentialStore> make_keychain_store(const shell::App& app) {
  auto& stores = app.plugin<shell::KeyValueStore>();
  SignOutMarker marker;
  if (auto opened = stores.open(kMarkerFile, {})) {
    marker.store = *opened;
  } else if (auto replacing = stores.open(kMarkerFile, {.replace_unreadable = true})) {
    marker = {*replacing, true};
  }
  return std::make_unique<KeychainStore>(app.platform().secret_store(), app.context().package.identifier, "session",
                                         std::move(marker));
}

asio::awaitable<shell::Result<ApiReply>> call_api(const AppState& state, const Session& session, std::string method,
                                                  std::string path, std::optional<std::string> body) {
  // A request that the guards refuse never is a logout call.
  auto call = guard_api_call(method, path);
  if (!call) co_return shell::fail(call.error());
  // The route as the service will see it, so that "/api/auth/otp/./verify" or a fragment does
  // not slip past the side effects of its route.
  const std::string route = call->path.path;
  auto token = session_token(session);
  auto reply = co_await send_guarded_request(state, std::move(*call), std::move(token), std::move(body));
  if (!reply) {
    // Signing out must not depend on reaching the service: the page already shows the user as
    // signed out.
    if (route == kLogoutRoute) clear_session(session);
    co_return reply;
  }
  if (route == kLogoutRoute) {
    clear_session(session);
    co_return reply;
  }
  if (route == kCodeSignInRoute) {
    auto answered = code_sign_in_reply(session, std::move(*reply));
    if (!answered || answered->status == 200) co_return answered;
    reply = std::move(answered);
  }
  if (reply->status == 401 && says_session_ended(reply->body)) clear_session(session);
  co_return reply;
}

asio::awaitable<shell::Result<ApiReply>> call_api(const AppState& state, std::string method, std::string path,
                                                  std::optional<std::string> body) {
  co_return co_await call_api(state, state.session, std::move(method), std::move(path), std::move(body));
}

}  // namespace quorvel
