#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/core/app.h"

namespace quorvel {

class HttpClient;

// What the app reaches the service with: its base URL and the HTTP client for it.
struct ServiceConnection {
  std::string base_url;
  std::shared_ptr<HttpClient> client;
};
using ServiceConnectionMaker = std::function<shell::Result<ServiceConnection>()>;
// The build's own: its service base URL and the service's HTTP client (the built-in roots, the
// 20-second limit). Fails with the client's text.
shell::Result<ServiceConnection> built_in_service_connection();

// Begins loading the session token from the keyring on a thread of its own, at launch before
// the windows are created, so that its round trips run beside their creation; `setup_app`
// waits for the token before anything can show or send the sign-in state. Without it (or where
// no thread can be had) `setup_app` loads the token itself.
void begin_session_token_load(const shell::App& app);

// Turns the bare application into the running menu-bar app; called once on the main thread.
// `connect` is asked for the service connection at its step; a failure ends the process.
shell::Result<void> setup_app(const shell::App& app,
                              const ServiceConnectionMaker& connect = built_in_service_connection);

// The trimmed output of `tool -productVersion`, or "unknown".
std::string macos_version_text(const std::string& tool = "sw_vers");
std::string user_agent_text(const std::string& version, const std::string& os_version);

}  // namespace quorvel
