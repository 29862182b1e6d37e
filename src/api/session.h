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
  virtual std::optional<std::string> load() = 0;
  virtual shell::Result<void> save(const std::string& token) = 0;
  virtual void remove() = 0;
};

struct Session {
  explicit Session(std::unique_ptr<CredentialStore> credential_store, std::optional<std::string> initial_token)
      : store(std::move(credential_store)), token("session lock", std::move(initial_token)) {}
  std::unique_ptr<CredentialStore> store;
  shell::Guarded<std::optional<std::string>> token;
};

}  // namespace quorvel
