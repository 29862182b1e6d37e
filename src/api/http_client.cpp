/*
 * Sends HTTP requests through libcurl's multi interface on one I/O thread per client and delivers
 * each result to the awaiting coroutine's executor. send hands a request to Engine::submit, which
 * queues it under the mutex and wakes curl. The thread's run loop takes the queue, prepares an
 * easy handle for each Transfer and drives the transfers. It passes each finished one to finish,
 * which calls its completion. The roots are parsed once into an OpenSSL store when curl uses this
 * process's OpenSSL; otherwise every connection reads them as PEM text. Destroying the client
 * stops the thread and fails every request still pending.
 */
#include "src/api/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "configuration/app_context.h"
#include "src/api/root_certificates.h"

namespace quorvel {

// Only HTTP token characters pass: letters, digits and the listed symbols. An empty name, or one
// with a space, colon or non-ASCII byte, is refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Control bytes other than tab are refused, and so is DEL, so CR and LF can never split a value
// into a second header line. Bytes from 0x80 up pass, and so does an empty value.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool HttpHeaders::add(std::string name, std::string value, bool sensitive) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  headers_.push_back({std::move(name), std::move(value), sensitive});
  return true;
}

// Case folding covers ASCII only: "content-type" equals "Content-Type".
bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

constexpr long kIdleConnections = 8;

using Completion = std::function<void(shell::Result<HttpResponse>)>;

// A Transfer lives on the heap, so its address stays fixed while its unique_ptr moves from
// incoming to active; curl gets that address as the write callback's data. It owns the easy handle
// and the header list and frees both when destroyed, so the handle must already be out of the
// multi handle by then.
struct Transfer {
  HttpRequest request;
  Completion complete;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string received;
  std::size_t max_body_bytes = 0;
  bool too_large = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

std::size_t append_received(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // received never exceeds a nonzero limit, so the subtraction cannot wrap. For example, with a
  // limit of 1000, 900 bytes received and a 200-byte chunk, 200 > 100, so the transfer is marked
  // too_large.
  if (transfer->max_body_bytes && bytes > transfer->max_body_bytes - transfer->received.size()) {
    transfer->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->received.append(data, bytes);
  return bytes;
}

// Of two limits where 0 is none.
std::size_t lower_limit(std::size_t a, std::size_t b) {
  if (!a || !b) return a ? a : b;
  return std::min(a, b);
}

bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers)
    if (header_name_equals(header.name, name)) return true;
  return false;
}

shell::Result<void> append_header(curl_slist*& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (!grown) return shell::fail("out of memory for a header");
  list = grown;
  return {};
}

shell::Result<void> build_header_list(Transfer& transfer) {
  const HttpRequest& request = transfer.request;
  for (const auto& header : request.headers) {
    // curl reads "Name:" as "drop this header"; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (auto added = append_header(transfer.header_list, line); !added) return added;
  }
  // Without these, curl would add headers of its own.
  std::vector<std::string> suppressed = {"Expect:"};
  if (!has_header(request, "Accept")) suppressed.push_back("Accept:");
  if (!has_header(request, "Content-Type")) suppressed.push_back("Content-Type:");
  for (const auto& line : suppressed)
    if (auto added = append_header(transfer.header_list, line); !added) return added;
  return {};
}

// The roots, parsed once for all connections: given as PEM text, libcurl would parse the whole
// bundle again for every new connection (tens of milliseconds of CPU each).
class TrustStore {
 public:
  // None when libcurl speaks TLS through another library than this process's OpenSSL, or the
  // text holds no certificate; the connections then read the PEM text themselves.
  static std::unique_ptr<TrustStore> parse(const std::string& pem) {
    // The match is exact: an OpenSSL of another version, or any other TLS backend, counts as
    // another library.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    if (!curl || !curl->ssl_version ||
        std::string_view(curl->ssl_version) != "OpenSSL/" + std::string(OpenSSL_version(OPENSSL_VERSION_STRING)))
      return nullptr;
    std::unique_ptr<TrustStore> trust(new TrustStore(X509_STORE_new()));
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!trust->store_ || !text) {
      BIO_free(text);
      return nullptr;
    }
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    int certificates = 0;
    for (int i = 0; entries && i < sk_X509_INFO_num(entries); ++i) {
      X509_INFO* entry = sk_X509_INFO_value(entries, i);
      if (entry->x509 && X509_STORE_add_cert(trust->store_, entry->x509) == 1) ++certificates;
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    // A bundle with no usable certificate yields no store, and use_roots falls back to the PEM
    // text.
    if (certificates == 0) return nullptr;
    // As libcurl sets up a store of its own.
    X509_STORE_set_flags(trust->store_, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return trust;
  }
  ~TrustStore() { X509_STORE_free(store_); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // libcurl's hook for each new connection's TLS context, before the handshake.
  static CURLcode use_in(CURL*, void* ssl_context, void* trust) {
    // The context takes a reference of its own.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<TrustStore*>(trust)->store_);
    return CURLE_OK;
  }

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

}  // namespace

// The largest unit that divides the limit exactly is chosen: 5242880 gives "5 MiB", 2048 gives "2
// KiB" and 1536 gives "1536 bytes".
std::string body_too_large_text(std::size_t max_body_bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  std::string size = max_body_bytes % kMiB == 0   ? std::to_string(max_body_bytes / kMiB) + " MiB"
                     : max_body_bytes % kKiB == 0 ? std::to_string(max_body_bytes / kKiB) + " KiB"
                                                  : std::to_string(max_body_bytes) + " bytes";
  return "the reply is larger than " + size;
}

struct HttpClient::Engine {
  // This holds root_certificates, which use_roots lends to curl without a copy, so it must not
  // change while transfers run.
  HttpClientOptions options;
  std::unique_ptr<TrustStore> trust;
  CURLM* multi = nullptr;
  std::thread io_thread;

  std::mutex mutex;
  bool stopping = false;
  std::deque<std::unique_ptr<Transfer>> incoming;
  // Touched by the I/O thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  // The order matters. stopping is set, the wakeup cuts curl_multi_poll short, and the join waits
  // for run to return. Only after that may active and incoming be touched without the lock. Each
  // leftover handle leaves the multi handle before its Transfer is destroyed along with the
  // containers.
  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (io_thread.joinable()) io_thread.join();
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi, easy);
      transfer->complete(shell::fail("the HTTP client has stopped"));
    }
    for (auto& transfer : incoming) transfer->complete(shell::fail("the HTTP client has stopped"));
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(HttpRequest request, Completion complete) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->complete = std::move(complete);
    {
      std::lock_guard lock(mutex);
      // When stopping, the push is skipped and transfer stays non-null. The check below uses that
      // to fail the request at once on the caller's thread.
      if (!stopping) {
        incoming.push_back(std::move(transfer));
      }
    }
    if (transfer) {
      transfer->complete(shell::fail("the HTTP client has stopped"));
      return;
    }
    curl_multi_wakeup(multi);
  }

  // After any failure the easy handle stays in the Transfer, whose destructor frees it. run then
  // completes the request with the error.
  shell::Result<void> prepare(Transfer& transfer) {
    transfer.easy = curl_easy_init();
    if (!transfer.easy) return shell::fail("no transfer handle");
    if (auto headers = build_header_list(transfer); !headers) return headers;

    CURL* easy = transfer.easy;
    const HttpRequest& request = transfer.request;
    const bool sends_body = request.body.has_value();
    // Bodyless POST, PUT and PATCH still say "Content-Length: 0", as browsers do.
    const bool empty_body = !sends_body && (request.method == "POST" || request.method == "PUT" ||
                                            request.method == "PATCH");
    // NOSIGNAL keeps curl from relying on signals in a threaded process. Redirects are not
    // followed, so a 3xx reply comes back as the response. time_limit's count() goes to curl as
    // milliseconds. CAINFO and CAPATH are cleared so curl's default bundle is not used and only
    // the roots from use_roots are trusted. VERIFYHOST 2 requires the host name to match the
    // certificate.
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count())) ==
                  CURLE_OK &&
              // HTTP/1.1 only: HTTP/2 would keep the bearer token in its header-compression tables.
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK && use_roots(easy) &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_received) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (ok && !options.protocols.empty())
      ok = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str()) == CURLE_OK;
    // The lower nonzero limit of the client's and the request's applies. For example, a client
    // limit of 10 MiB and a request limit of 0 give 10 MiB.
    transfer.max_body_bytes = lower_limit(options.max_body_bytes, request.max_body_bytes);
    if (ok && transfer.max_body_bytes) {
      // A declared length past the limit fails before the body comes.
      ok = curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body_bytes)) ==
           CURLE_OK;
    }
    if (ok && options.fresh_connection_per_request)
      ok = curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    if (ok) {
      // A DELETE without a body takes the CUSTOMREQUEST branch and sets no body options. A GET
      // with a body also takes that branch, so its body below goes out under the GET method name.
      if (request.method == "GET" && !sends_body) {
        ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      } else if (request.method == "HEAD") {
        ok = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
      } else {
        ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
      }
    }
    if (ok && (sends_body || empty_body)) {
      // POSTFIELDS does not copy, so the data must outlive the transfer. The body lives in the
      // Transfer's own request, and the empty case points at this static array.
      static const char kNoBytes[] = "";
      const char* data = sends_body ? request.body->data() : kNoBytes;
      const curl_off_t size = sends_body ? static_cast<curl_off_t>(request.body->size()) : 0;
      ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data) == CURLE_OK;
    }
    if (!ok) return shell::fail("a request that cannot be set up");
    return {};
  }

  bool use_roots(CURL* easy) {
    if (trust)
      return curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TrustStore::use_in) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust.get()) == CURLE_OK;
    // With CURL_BLOB_NOCOPY, curl reads the Engine's own string in place for every connection that
    // parses the roots.
    curl_blob roots{const_cast<char*>(options.root_certificates.data()), options.root_certificates.size(),
                    CURL_BLOB_NOCOPY};
    return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
  }

  void finish(CURL* easy, CURLcode code) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    // The handle leaves the multi handle before the completion runs. The Transfer and its easy
    // handle are freed only when this function returns.
    curl_multi_remove_handle(multi, easy);
    // too_large is checked before the curl code because a refused write surfaces only as a generic
    // write error. A declared length over the limit ends with CURLE_FILESIZE_EXCEEDED instead, and
    // both cases report the same text.
    if (transfer->too_large || code == CURLE_FILESIZE_EXCEEDED) {
      transfer->complete(shell::fail(body_too_large_text(transfer->max_body_bytes)));
      return;
    }
    if (code != CURLE_OK) {
      transfer->complete(shell::fail(curl_easy_strerror(code)));
      return;
    }
    long status = 0;
    // status stays 0 if curl recorded no response code. Error statuses come back as responses, not
    // failures.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response{static_cast<std::uint16_t>(status), std::move(transfer->received)};
    transfer->complete(std::move(response));
  }

  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // The whole queue is taken under the lock and prepared outside it, so submit never waits
        // on curl setup.
        arrived.swap(incoming);
      }
      for (auto& transfer : arrived) {
        if (auto prepared = prepare(*transfer); !prepared) {
          transfer->complete(shell::fail(prepared.error()));
          continue;
        }
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
          transfer->complete(shell::fail("the transfer could not start"));
          continue;
        }
        CURL* easy = transfer->easy;
        active.emplace(easy, std::move(transfer));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      // curl cuts the wait short to what its transfers need (their time limits among them);
      // with none under way only a new request or the stop wakes the thread.
      curl_multi_poll(multi, nullptr, 0, std::numeric_limits<int>::max(), nullptr);
    }
  }
};

shell::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static std::once_flag curl_initialised;
  static CURLcode init_result = CURLE_OK;
  // curl_global_init runs once per process. Its result is kept, so a failed initialisation fails
  // every later create the same way.
  std::call_once(curl_initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return shell::fail(curl_easy_strerror(init_result));
  if (options.root_certificates.empty()) return shell::fail("no root certificates");
  if (options.time_limit.count() <= 0) return shell::fail("no time limit");

  auto engine = std::make_unique<Engine>();
  engine->options = std::move(options);
  engine->trust = TrustStore::parse(engine->options.root_certificates);
  engine->multi = curl_multi_init();
  if (!engine->multi) return shell::fail("no transfer pool");
  // Left alone, curl sizes its connection cache at four times the most transfers it has held at
  // once and keeps every idle connection that fits: a burst of calls would leave hundreds of
  // sockets open for good. A few cover the panel's own calls.
  if (curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, kIdleConnections) != CURLM_OK)
    return shell::fail("no transfer pool");
  try {
    // The thread gets a raw Engine pointer, and ~Engine joins the thread before the Engine goes
    // away. Any earlier return destroys the Engine, and its destructor copes with a missing multi
    // handle or thread.
    engine->io_thread = std::thread([raw = engine.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return shell::fail(error.what());
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
HttpClient::~HttpClient() = default;

asio::awaitable<shell::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto caller = co_await asio::this_coro::executor;
  Engine* engine = engine_.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(shell::Result<HttpResponse>)>(
      [engine, caller](auto handler, HttpRequest request) {
        // The handler is move-only, while Completion is a std::function, which needs a copyable
        // callable. So the handler is shared through a pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Tracked outstanding work keeps the caller's execution context from running out of work
        // while the request sits on the I/O thread.
        auto work = asio::prefer(asio::get_associated_executor(*shared, caller),
                                 asio::execution::outstanding_work.tracked);
        engine->submit(std::move(request), [shared, work](shell::Result<HttpResponse> result) {
          // The completion runs on the I/O thread or in ~Engine. Posting moves the handler's call
          // onto the caller's executor, so the coroutine resumes there.
          asio::post(work, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(request));
}

std::string built_in_root_certificates() {
  std::string roots(embedded_ca_bundle());
  std::string extra = extra_trusted_ca();
  if (!extra.empty()) {
    // The newline keeps the extra PEM text from starting on the bundle's last line.
    roots += "\n";
    roots += extra;
  }
  return roots;
}

shell::Result<std::shared_ptr<HttpClient>> build_service_http_client() {
  // Only the roots are set here; every other option keeps its default from HttpClientOptions.
  auto client = HttpClient::create({.root_certificates = built_in_root_certificates()});
  if (!client) return shell::fail("an HTTP client: " + client.error());
  return client;
}

}  // namespace quorvel
