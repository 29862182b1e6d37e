#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, made with OpenSSL.
struct TlsIdentity {
  std::string ca_pem;
  std::string certificate_pem;
  std::string private_key_pem;
};
TlsIdentity make_test_tls_identity();

// Holds the replies that wait on it until the test opens it (or the server stops).
class Gate {
 public:
  void open();
  // Whether a request has come to the gate, waiting up to `limit` for one.
  bool wait_until_reached(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  friend class HttpsServer;
  // Waits for the gate; false when the server stopped first.
  bool pass();
  void abandon();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reached_ = 0;
  bool open_ = false;
  bool abandoned_ = false;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits here, before the response head, until the gate opens.
  std::shared_ptr<Gate> hold;
  // Sends only this many bytes of the body (the declared length stays whole), then holds the
  // connection without a byte more until the server stops.
  std::optional<std::size_t> stall_after;
  // Sends the body again and again, chunked, until the client goes away (an endless download).
  bool endless = false;
  // A pause before each `trickle_chunk` bytes of the body.
  std::chrono::milliseconds trickle{0};
  std::size_t trickle_chunk = 1;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, not decoded
  std::string path;    // the target without its query, not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // by name, case-insensitive order
  std::string body;
  int remote_port = -1;  // the same port means the same connection

  std::optional<std::string> header(std::string_view name) const;
  // Names of the headers, as sent.
  std::vector<std::string> header_names() const;
};

// An HTTPS server on 127.0.0.1 (a free port) for tests and local runs. Every request is
// recorded; replies are scripted per path (the target without its query), for every method:
// the queued ones first, then the lasting one, else a handler, else 404 {"code":"NOT_FOUND"}.
// The server reads no body of a GET (a limit of cpp-httplib): send such a request on a
// connection of its own, or the unread bytes spoil the next request on it.
class HttpsServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
  struct Options {
    std::optional<TlsIdentity> identity;  // a new one when none is given
    int port = 0;                         // 0: any free port
    std::size_t threads = 32;
    std::chrono::seconds keep_alive{2};
    std::size_t keep_alive_requests = 100000;
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:{port}"
  int port() const { return port_; }
  const TlsIdentity& identity() const { return identity_; }
  const std::string& ca_pem() const { return identity_.ca_pem; }

  void reply(std::string path, ScriptedReply reply);
  void reply_once(std::string path, ScriptedReply reply);
  void handle(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void forget_requests();

  // Stops listening and releases every held reply; the destructor calls it.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  TlsIdentity identity_;
  int port_ = 0;
};

}  // namespace quorvel::testing
