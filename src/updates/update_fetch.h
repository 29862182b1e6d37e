#pragma once

#include <memory>
#include <string>

#include "shell/core/result.h"
#include "shell/core/updater.h"

namespace quorvel {

class HttpClient;
struct HttpClientOptions;

// The updater's own client: the built-in roots, https only, a time limit long enough for an
// archive and a size limit far above it. The feed is not signed, so its download address is
// outside input: it must not make the app read a local file or fill its memory.
HttpClientOptions update_http_client_options();
shell::Result<std::shared_ptr<HttpClient>> build_update_http_client();

// GETs through `client` with the app's User-Agent (when there is one) and the given Accept.
shell::Updater::Fetch update_fetch(std::shared_ptr<HttpClient> client, std::string user_agent);

}  // namespace quorvel
