/*
 * Reads and writes the session token, keeping the credential store and the locked in-memory copy
 * in step, with each store call made before the lock is taken.
 */
#include "src/shared/session_state.h"

namespace quorvel {

std::optional<std::string> session_token(const Session& session) { return *session.token.lock(); }

bool is_signed_in(const Session& session) { return session_token(session).has_value(); }

shell::Result<void> store_session_token(const Session& session, std::string token) {
  if (auto saved = session.store->save(token); !saved) return saved;
  *session.token.lock() = std::move(token);
  return {};
}

void clear_session(const Session& session) {
  session.store->remove();
  *session.token.lock() = std::nullopt;
}

}  // namespace quorvel
