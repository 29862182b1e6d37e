#pragma once

#include <memory>
#include <string>

#include "shell/core/app.h"
#include "src/shared/session_state.h"
#include "src/shared/sign_in_state.h"
#include "src/shared/timer_state.h"

namespace quorvel {

class HttpClient;

// The app's main managed state. The first three fields never change, so they need no lock.
struct AppState {
  AppState(std::string base_url_value, std::string user_agent_value, std::shared_ptr<HttpClient> http_client,
           std::unique_ptr<CredentialStore> store, std::optional<std::string> token)
      : base_url(std::move(base_url_value)),
        user_agent(std::move(user_agent_value)),
        client(std::move(http_client)),
        session(std::move(store), std::move(token)) {}

  const std::string base_url;
  const std::string user_agent;
  const std::shared_ptr<HttpClient> client;
  Session session;
  shell::Guarded<TimerState> timer{"timer lock"};
  BrowserSignInState sign_in;
};

// The package version of the configuration, as the menu, the page and the User-Agent show it.
inline std::string version_text(const shell::App& app) { return app.context().package.version.text(); }

}  // namespace quorvel
