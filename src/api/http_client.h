#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/core/result.h"

namespace quorvel {

struct HttpHeader {
  std::string name;
  std::string value;
  // Kept out of every diagnostic output.
  bool sensitive = false;
};

// RFC 9110 field rules: a token for the name; no control byte but the horizontal tab, and no DEL,
// in the value.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
bool header_name_equals(std::string_view a, std::string_view b);

// A request's headers, each checked by the field rules as it is added: nothing that cannot go on
// the wire (a line break in a value) ever reaches it.
class HttpHeaders {
 public:
  // False, with nothing added, for a name or value that the rules refuse.
  [[nodiscard]] bool add(std::string name, std::string value, bool sensitive = false);
  std::vector<HttpHeader>::const_iterator begin() const { return headers_.begin(); }
  std::vector<HttpHeader>::const_iterator end() const { return headers_.end(); }
  std::size_t size() const { return headers_.size(); }
  const HttpHeader& operator[](std::size_t index) const { return headers_[index]; }
  const HttpHeader& back() const { return headers_.back(); }

 private:
  std::vector<HttpHeader> headers_;
};

// One request as it goes on the wire: only these headers are sent, besides the transport's own
// Host and Content-Length.
struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // A reply whose body would pass this many bytes fails, as past the client's own limit
  // (whichever is lower); 0: the client's limit alone.
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // raw bytes
};

struct HttpClientOptions {
  // One limit from the hand-over to the last byte of the body; no separate connect or read limit.
  std::chrono::milliseconds time_limit{20000};
  // PEM roots that server certificates are verified against.
  std::string root_certificates;
  // Opens a new connection for each request and closes it afterwards (for measurements).
  bool fresh_connection_per_request = false;
  // The only URL schemes that a request may use (libcurl's list, "https"); empty: any that
  // libcurl speaks.
  std::string protocols;
  // A reply whose body would pass this many bytes fails (see body_too_large_text); 0: no limit.
  std::size_t max_body_bytes = 0;
};

// The error of a reply past `HttpClientOptions::max_body_bytes`.
std::string body_too_large_text(std::size_t max_body_bytes);

// The service's HTTP client: one curl multi handle driven by its own I/O thread, so every
// request shares one connection pool. Redirects are never followed; compression is never asked
// for. Safe to use from any thread.
class HttpClient {
 public:
  static shell::Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Completes on the caller's executor. The error text is the transport's own detail.
  asio::awaitable<shell::Result<HttpResponse>> send(HttpRequest request);

  struct Engine;

 private:
  explicit HttpClient(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// The roots built into the executable (the Debian CA bundle), with the configuration's extra CA.
std::string built_in_root_certificates();

// The client of the setup step: the built-in roots and the 20-second limit. Its failure text is
// "an HTTP client: " and the reason.
shell::Result<std::shared_ptr<HttpClient>> build_service_http_client();

}  // namespace quorvel
