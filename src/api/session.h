#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/core/plugins.h"
#include "shell/core/result.h"
#include "src/api/request.h"
#include "src/shared/session_state.h"

namespace shell {
class App;
}

namespace quorvel {

struct AppState;

// Where a sign-out that could not delete the item is noted: a small file of the app, no secret
// in it. `unreadable`: the file was there but could not be read (garbage, a folder, too deep),
// which may hide such a sign-out; `store` then writes a good marker in its place.
struct SignOutMarker {
  std::shared_ptr<shell::KeyValueStore::Store> store;
  bool unreadable = false;
};

// The token in the platform's secret store (the Secret Service, the keychain) under the
// application identifier and one account; nothing is cached between calls.
//
// A delete that fails (a locked or stopped keyring) leaves the item behind, and the next start
// would sign the user back in with a token the service may never have withdrawn. So a failed
// delete sets the marker; while it stands, or while it cannot be read, a load never reads the
// item but tries the delete again, and a delete or a save that succeeds takes the marker away.
// Without a marker store a failed delete is only dropped.
class KeychainStore final : public CredentialStore {
 public:
  KeychainStore(shell::SecretStore& secrets, std::string service, std::string account, SignOutMarker marker = {});
  std::optional<std::string> load() override;
  shell::Result<void> save(const std::string& token) override;
  void remove() override;

 private:
  bool delete_pending();
  void set_delete_pending(bool pending);

  shell::SecretStore& secrets_;
  std::string service_;
  std::string account_;
  std::shared_ptr<shell::KeyValueStore::Store> marker_;
  // Until a good marker has been written over the unreadable one.
  std::atomic<bool> marker_unreadable_;
};

// The store of the setup step: the platform's secret store, service = the application
// identifier, account "session", with its marker in the key-value store "session.json".
std::unique_ptr<CredentialStore> make_keychain_store(const shell::App& app);

// The service's logout: the page's own sign-out, and the browser sign-in's withdrawal of a token
// that it cannot keep.
inline constexpr std::string_view kLogoutRoute = "/api/auth/logout";

// One service call with the session's token and the session side effects of its route and
// status: the e-mailed-code sign-in's token moves into the store on a 200 and out of every reply
// of that route; a logout call or a 401 saying the session has ended clears the session.
asio::awaitable<shell::Result<ApiReply>> call_api(const AppState& state, const Session& session, std::string method,
                                                  std::string path, std::optional<std::string> body);
// The same on the state's own session.
asio::awaitable<shell::Result<ApiReply>> call_api(const AppState& state, std::string method, std::string path,
                                                  std::optional<std::string> body);

}  // namespace quorvel
