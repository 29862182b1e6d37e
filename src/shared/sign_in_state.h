#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/core/lock.h"
#include "shell/core/runtime.h"

namespace quorvel {

struct PendingSignIn {
  std::string id;
  std::string secret;
  std::string verifier;
  shell::Instant started_at;
  std::uint64_t generation = 0;
};

struct BrowserSignInState {
  shell::Guarded<std::optional<PendingSignIn>> pending{"browser sign-in lock"};
  // Every start and every cancel increments it; it tells which attempt is current.
  std::atomic<std::uint64_t> generation{0};
};

}  // namespace quorvel
