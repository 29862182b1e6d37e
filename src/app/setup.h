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

// Begins, at launch before the windows are created, what the setup step needs and can have
// beside their creation, each on a thread of its own: the service connection from `connect`
// and the session token from the keyring. `setup_app` waits for both before it makes the app
// state, so nothing shows or sends the sign-in state earlier; without this step (or where no
// thread can be had) it makes them itself.
void begin_early_setup(const shell::App& app, const ServiceConnectionMaker& connect);

// Turns the bare application into the running menu-bar app; called once on the main thread.
// `connect` is asked for the service connection at its step; a failure ends the process.
shell::Result<void> setup_app(const shell::App& app,
                              const ServiceConnectionMaker& connect = built_in_service_connection);

// The trimmed output of `tool -productVersion`, or "unknown".
std::string macos_version_text(const std::string& tool = "sw_vers");
std::string user_agent_text(const std::string& version, const std::string& os_version);

}  // namespace quorvel
