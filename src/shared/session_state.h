#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/core/lock.h"
#include "shell/core/result.h"

namespace quorvel {

// Where the session token persists.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Every failure reads as none.
  virtual std::optional<std::string> load() = 0;
  virtual shell::Result<void> save(const std::string& token) = 0;
  // Failures are ignored.
  virtual void remove() = 0;
};

// The sign-in state. Safe to share: every operation takes "session lock" itself, and the store
// is called outside it.
struct Session {
  explicit Session(std::unique_ptr<CredentialStore> credential_store, std::optional<std::string> initial_token)
      : store(std::move(credential_store)), token("session lock", std::move(initial_token)) {}
  const std::unique_ptr<CredentialStore> store;
  mutable shell::Guarded<std::optional<std::string>> token;
};

std::optional<std::string> session_token(const Session& session);
bool is_signed_in(const Session& session);
// The store first; the in-memory token changes only when the store took it.
shell::Result<void> store_session_token(const Session& session, std::string token);
// The store's item first, then the in-memory token.
void clear_session(const Session& session);

}  // namespace quorvel
