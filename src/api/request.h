#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/core/result.h"
#include "src/api/http_client.h"

namespace quorvel {

struct AppState;

// The outcome of one service call, for every status.
struct ApiReply {
  std::uint16_t status = 0;
  std::string body;  // UTF-8; invalid sequences became U+FFFD
  bool operator==(const ApiReply&) const = default;
};

// The service's error code in the body of a failed reply ({"code": …}), or "INTERNAL_ERROR".
std::string error_code_from_body(std::string_view body);

// "Not a Quorvel API path: {}" unless the path starts with "/api/" and holds no "..", "//",
// backslash, "@", "%", White_Space or control character, tested in that order.
shell::Result<void> check_api_path(std::string_view path);
// "Not a method the panel uses: {}" unless GET, POST, PATCH or DELETE.
shell::Result<void> check_api_method(std::string_view method);

// A guarded path as the URL rules send it: "." segments resolved, the fragment dropped, and
// characters outside the path and query sets percent-encoded as UTF-8.
struct SentPath {
  std::string path;
  std::optional<std::string> query;  // without the "?"
  std::string target() const { return query ? path + "?" + *query : path; }
};
SentPath normalize_api_path(std::string_view guarded_path);

// The route that the service will see for this path (its path part after the URL rules), so
// every spelling of a route is that route. None when the path guard refuses the path.
std::optional<std::string> api_route(std::string_view path);

// A call that the path and method guards let through, with its path as it will be sent.
struct GuardedCall {
  std::string method;
  SentPath path;
};
// The path guard, then the method guard; their messages as above.
shell::Result<GuardedCall> guard_api_call(std::string_view method, std::string_view path);

// A request under construction: it carries the request or the first failure met while building
// it; once failed, later steps change nothing.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string url);
  RequestBuilder& header(std::string name, std::string value, bool sensitive = false);
  RequestBuilder& body(std::string text);
  shell::Result<HttpRequest> build() &&;

 private:
  shell::Result<HttpRequest> request_;
};

RequestBuilder& with_json_header(RequestBuilder& request, std::string name);

// Guards, URL and headers of one service call, in the order they go out. Errors: the path and
// method messages, or "NETWORK_ERROR" for a URL that does not parse or a refused header value.
shell::Result<HttpRequest> build_api_request(std::string_view base_url, std::string_view user_agent,
                                             std::string_view method, std::string_view path,
                                             std::optional<std::string> token, std::optional<std::string> body);

// One call to the service: every HTTP status is a reply. Fails with the guard messages, or with
// "NETWORK_ERROR" when no complete response arrived. `state` must outlive the call.
asio::awaitable<shell::Result<ApiReply>> send_request(const AppState& state, std::string method, std::string path,
                                                      std::optional<std::string> token,
                                                      std::optional<std::string> body);
// The same for a call that has passed the guards already.
asio::awaitable<shell::Result<ApiReply>> send_guarded_request(const AppState& state, GuardedCall call,
                                                              std::optional<std::string> token,
                                                              std::optional<std::string> body);

}  // namespace quorvel
