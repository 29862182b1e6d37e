#pragma once

#include <memory>
#include <string>

#include "shell/core/result.h"
#include "shell/core/updater.h"

namespace quorvel {

class HttpClient;

// The updater's own client: the built-in roots and a limit long enough for an archive.
shell::Result<std::shared_ptr<HttpClient>> build_update_http_client();

// GETs through `client` with the app's User-Agent (when there is one) and the given Accept.
shell::Updater::Fetch update_fetch(std::shared_ptr<HttpClient> client, std::string user_agent);

}  // namespace quorvel
