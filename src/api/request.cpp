/*
 * Guards, builds and sends one call to the service. check_api_path and check_api_method refuse a
 * call first; normalize_api_path then rewrites the accepted path as the URL rules would send it.
 * RequestBuilder gathers the method, URL, headers and body, keeping only the first failure.
 * send_guarded_request hands the finished request to the state's HttpClient and turns the raw
 * response into an ApiReply. The guards must run before normalize_api_path, which relies on a
 * leading "/" and on the absence of "..".
 */
#include "src/api/request.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "shell/core/json.h"

#include "src/shared/app_state.h"
#include "src/shared/text.h"

namespace quorvel {

namespace {

// The one failure text for everything past the guards: a request that cannot be built, a missing
// client, or a send that fails.
constexpr std::string_view kNetworkError = "NETWORK_ERROR";

std::string refused_path(std::string_view path) { return "Not a Quorvel API path: " + std::string(path); }

// Bytes that must be percent-encoded inside a path segment: control bytes, every non-ASCII byte,
// space and the listed punctuation. "/" never reaches it, because segments are split on it first.
bool in_path_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '^' || c == '`' || c == '{' || c == '}';
}

// The query set of special schemes ("https").
bool in_query_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// Each byte in the set becomes "%" and two uppercase hex digits, so a space (0x20) gives "%20" and
// "é" (UTF-8 0xC3 0xA9) gives "%C3%A9". The reserve is only a lower bound, since encoded bytes
// take three characters.
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Lets libcurl's own URL parser judge the whole URL. A handle that cannot be allocated counts as a
// URL that does not parse.
bool url_parses(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

}  // namespace

// Only an object with a string "code" yields that code. Any other body, including text that does
// not parse, gives "INTERNAL_ERROR".
std::string error_code_from_body(std::string_view body) {
  auto json = shell::parse_json(body);
  if (!json.is_object()) return "INTERNAL_ERROR";
  auto code = json.find("code");
  if (code == json.end() || !code->is_string()) return "INTERNAL_ERROR";
  return code->get<std::string>();
}

// Refusing "%" means that every percent sign in the sent path comes from percent_encode, never
// from the caller.
shell::Result<void> check_api_path(std::string_view path) {
  if (!path.starts_with("/api/")) return shell::fail(refused_path(path));
  for (std::string_view forbidden : {"..", "//", "\\", "@", "%"})
    if (path.find(forbidden) != std::string_view::npos) return shell::fail(refused_path(path));
  // Text that is not UTF-8 cannot be checked for white space, so it is refused as well.
  if (has_control_or_white_space(path)) return shell::fail(refused_path(path));
  return {};
}

shell::Result<void> check_api_method(std::string_view method) {
  if (method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE") return {};
  return shell::fail("Not a method the panel uses: " + std::string(method));
}

// Example: "/api/./a/.?x y#f" loses "#f", takes the query "x y" (sent as "x%20y"), drops the inner
// ".", and turns the trailing "." into an empty segment, which gives the path "/api/a/".
SentPath normalize_api_path(std::string_view guarded_path) {
  std::string_view rest = guarded_path.substr(0, guarded_path.find('#'));
  std::optional<std::string_view> query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  // Split after the leading "/"; a "." segment is dropped, and one at the end leaves the path
  // ending in "/". ".." never gets here.
  std::vector<std::string_view> segments;
  // The guard makes the first character "/". An empty segment is kept, so "/api/" splits into
  // "api" and "" and comes back as "/api/".
  std::string_view segments_text = rest.substr(1);
  while (true) {
    auto slash = segments_text.find('/');
    std::string_view segment = segments_text.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    segments_text = segments_text.substr(slash + 1);
  }

  SentPath sent;
  for (std::string_view segment : segments) {
    sent.path += '/';
    sent.path += percent_encode(segment, &in_path_set);
  }
  // "?" is not in the query set, so a second "?" inside the query is sent unchanged.
  if (query) sent.query = percent_encode(*query, &in_query_set);
  return sent;
}

// Only the path part is returned; the query is dropped, so "/api/x?a=1" and "/api/x" name the same
// route.
std::optional<std::string> api_route(std::string_view path) {
  if (!check_api_path(path)) return std::nullopt;
  return normalize_api_path(path).path;
}

// The URL is checked at once. A failure replaces the request, so later header and body calls do
// nothing.
RequestBuilder::RequestBuilder(std::string method, std::string url)
    : request_(HttpRequest{.method = std::move(method), .url = std::move(url)}) {
  if (!url_parses(request_->url)) request_ = shell::fail("a URL that does not parse");
}

// A refused name or value discards everything built so far in favour of the error.
RequestBuilder& RequestBuilder::header(std::string name, std::string value, bool sensitive) {
  if (request_ && !request_->headers.add(std::move(name), std::move(value), sensitive))
    request_ = shell::fail("a header value that cannot be sent");
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string text) {
  if (request_) request_->body = std::move(text);
  return *this;
}

// The rvalue qualifier makes build the builder's last use, because the result is moved out of it.
shell::Result<HttpRequest> RequestBuilder::build() && { return std::move(request_); }

RequestBuilder& with_json_header(RequestBuilder& request, std::string name) {
  return request.header(std::move(name), "application/json");
}

// The path guard runs first, so a call that fails both guards reports the path message.
shell::Result<GuardedCall> guard_api_call(std::string_view method, std::string_view path) {
  if (auto guarded = check_api_path(path); !guarded) return shell::fail(guarded.error());
  if (auto known = check_api_method(method); !known) return shell::fail(known.error());
  return GuardedCall{std::string(method), normalize_api_path(path)};
}

namespace {

// Headers go out in this order: User-Agent, Accept, Authorization, then Content-Type only with a
// body. Any builder failure, such as a token holding a line break, collapses to "NETWORK_ERROR"
// and its detail is dropped. The base URL is joined directly to the sent path and query.
shell::Result<HttpRequest> build_guarded_request(std::string_view base_url, std::string_view user_agent,
                                                 GuardedCall call, std::optional<std::string> token,
                                                 std::optional<std::string> body) {
  RequestBuilder request(std::move(call.method), std::string(base_url) + call.path.target());
  request.header("User-Agent", std::string(user_agent));
  with_json_header(request, "Accept");
  if (token) request.header("Authorization", "Bearer " + *token, true);
  if (body) {
    with_json_header(request, "Content-Type");
    request.body(std::move(*body));
  }
  auto built = std::move(request).build();
  if (!built) return shell::fail(std::string(kNetworkError));
  return built;
}

}  // namespace

shell::Result<HttpRequest> build_api_request(std::string_view base_url, std::string_view user_agent,
                                             std::string_view method, std::string_view path,
                                             std::optional<std::string> token, std::optional<std::string> body) {
  auto call = guard_api_call(method, path);
  if (!call) return shell::fail(call.error());
  return build_guarded_request(base_url, user_agent, std::move(*call), std::move(token), std::move(body));
}

asio::awaitable<shell::Result<ApiReply>> send_request(const AppState& state, std::string method, std::string path,
                                                      std::optional<std::string> token,
                                                      std::optional<std::string> body) {
  auto call = guard_api_call(method, path);
  if (!call) co_return shell::fail(call.error());
  co_return co_await send_guarded_request(state, std::move(*call), std::move(token), std::move(body));
}

asio::awaitable<shell::Result<ApiReply>> send_guarded_request(const AppState& state, GuardedCall call,
                                                              std::optional<std::string> token,
                                                              std::optional<std::string> body) {
  auto request =
      build_guarded_request(state.base_url, state.user_agent, std::move(call), std::move(token), std::move(body));
  if (!request) co_return shell::fail(request.error());
  // A missing client fails exactly like a transport failure.
  if (!state.client) co_return shell::fail(std::string(kNetworkError));
  auto response = co_await state.client->send(std::move(*request));
  if (!response) co_return shell::fail(std::string(kNetworkError));
  // Every status, including 4xx and 5xx, becomes a reply. Bytes that are not valid UTF-8 are
  // replaced rather than failing the call.
  co_return ApiReply{response->status, decode_utf8_lossy(response->body)};
}

}  // namespace quorvel
