/*
 * Gives the updater a fetch function backed by an HttpClient set up for large downloads: a
 * ten-minute limit, built-in root certificates, HTTPS only and a 256 MiB body cap. update_fetch
 * captures one client and one user agent in a lambda. Each call runs fetch, which sends a GET with
 * the Accept header, the agent when there is one, and the updater's own max_bytes as the body
 * limit.
 */
#include "src/updates/update_fetch.h"

#include <chrono>

#include "src/api/http_client.h"

namespace quorvel {

namespace {

// The service's 20 s limit is too short for an executable on a slow line.
constexpr std::chrono::minutes kUpdateTimeLimit{10};
// The most that the updater's client reads of any reply; the updater asks for less where it can.
constexpr std::size_t kUpdateSizeLimit = std::size_t{256} * 1024 * 1024;

asio::awaitable<shell::Result<shell::Updater::FetchReply>> fetch(std::shared_ptr<HttpClient> client,
                                                                std::string user_agent, std::string url,
                                                                std::string accept, std::size_t max_bytes) {
  HttpRequest request{
      .method = "GET", .url = std::move(url), .headers = {}, .body = std::nullopt, .max_body_bytes = max_bytes};
  // An empty agent sends no User-Agent. A header that add refuses fails the fetch before anything
  // is sent.
  if ((!user_agent.empty() && !request.headers.add("User-Agent", std::move(user_agent))) ||
      !request.headers.add("Accept", std::move(accept)))
    co_return shell::fail("a header that cannot be sent");
  auto response = co_await client->send(std::move(request));
  if (!response) co_return shell::fail(response.error());
  // Any HTTP status comes back as a reply for the updater to judge; only a failed send is an
  // error.
  co_return shell::Updater::FetchReply{response->status, std::move(response->body)};
}

}  // namespace

HttpClientOptions update_http_client_options() {
  return {.time_limit = kUpdateTimeLimit,
          .root_certificates = built_in_root_certificates(),
          .protocols = "https",
          .max_body_bytes = kUpdateSizeLimit};
}

shell::Result<std::shared_ptr<HttpClient>> build_update_http_client() {
  return HttpClient::create(update_http_client_options());
}

shell::Updater::Fetch update_fetch(std::shared_ptr<HttpClient> client, std::string user_agent) {
  return [client = std::move(client), user_agent = std::move(user_agent)](std::string url, std::string accept,
                                                                          std::size_t max_bytes) {
    return fetch(client, user_agent, std::move(url), std::move(accept), max_bytes);
  };
}

}  // namespace quorvel
