/*
 * Runs an in-process HTTPS test server: it makes a fresh CA and server certificate with OpenSSL,
 * hands them to httplib's SSLServer and routes every method and path to one serve function. That
 * function records each request, picks a scripted reply (queued, then lasting, then handler, else
 * 404), may park on a Gate, then writes the body whole, endlessly chunked, trickled or stalled.
 * One mutex and condition variable in Impl guard the records, reply maps, gates and stopping flag.
 * stop sets stopping, abandons gates and wakes waiters before stopping httplib and joining the
 * listener, so blocked handlers return and the join can finish.
 */
#include "tests/support/https_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace quorvel::testing {

namespace {

// Lets unique_ptr free each OpenSSL object with its matching free function, chosen at compile
// time.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// Each OpenSSL failure throws, so building a fixture fails loudly instead of yielding a half-made
// identity.
[[noreturn]] void openssl_failed(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) openssl_failed("key generation");
  return key;
}

// The context names issuer and subject so values such as "hash" and "keyid:always" can be computed
// from their keys; for a self-signed certificate both are the certificate itself.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension || X509_add_ext(cert, extension, -1) != 1) openssl_failed("certificate extension");
  // X509_add_ext stores a copy, so the local extension is freed here.
  X509_EXTENSION_free(extension);
}

CertPtr new_certificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) openssl_failed("certificate");
  // The value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
  BN_free(serial_number);
  // Validity starts an hour back, so a slightly skewed clock does not find the certificate not yet
  // valid, and ends 7*24*3600 = 604800 seconds (a week) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // Taking the issuer name from the signer's subject makes a self-signed certificate's issuer
  // equal its subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // X509_sign returns 0 on failure, otherwise the signature's size.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) == 0) openssl_failed("signing");
  return cert;
}

// Copies the memory BIO's bytes into a string, since the BIO is freed when the caller returns.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) openssl_failed("certificate PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    openssl_failed("key PEM");
  return bio_text(bio.get());
}

CertPtr read_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) openssl_failed("reading the certificate");
  return cert;
}

KeyPtr read_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) openssl_failed("reading the key");
  return key;
}

// Dropping these keeps RecordedRequest headers to what the client actually sent.
bool is_pseudo_header(const std::string& name) {
  // httplib files the peer's addresses among the headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// ASCII case-insensitive match; the cast to unsigned char keeps tolower defined for bytes above
// 127.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Each call makes two new keys; the CA key is freed on return, so nothing further can be signed by
// this CA.
TlsIdentity make_test_tls_identity() {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_certificate(ca_key.get(), "Quorvel Test CA", nullptr, nullptr);
  KeyPtr server_key = new_key();
  CertPtr server = new_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  return {certificate_pem(ca.get()), certificate_pem(server.get()), key_pem(server_key.get())};
}

// Opening is permanent: every waiting and later pass returns true.
void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// reached_ only grows, so this returns true at once if any request ever reached the gate, even one
// already released.
bool Gate::wait_until_reached(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reached_ > 0; });
}

// Counts the arrival and wakes wait_until_reached before blocking; if the gate is both open and
// abandoned, open wins.
bool Gate::pass() {
  std::unique_lock lock(mutex_);
  ++reached_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_ || abandoned_; });
  return open_;
}

void Gate::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

// Linear scan returning the first match in stored order; a repeated header's later values are
// reachable only through headers.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(key);
  return names;
}

struct HttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  // The transparent comparator lets lookups take string_view keys without building strings.
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queued;
  std::map<std::string, ScriptedReply, std::less<>> lasting;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<std::shared_ptr<Gate>> gates;

  // Looks up under the lock but calls a handler after releasing it, so a handler may call reply or
  // handle without deadlocking on the non-recursive mutex.
  ScriptedReply choose(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // A drained queue stays in the map, empty, and lookup falls through to the lasting reply.
      if (auto found = queued.find(request.path); found != queued.end() && !found->second.empty()) {
        ScriptedReply reply = std::move(found->second.front());
        found->second.pop_front();
        return reply;
      }
      // Returned by copy, so the lasting reply serves every request; its hold gate is shared by
      // all of them.
      if (auto found = lasting.find(request.path); found != lasting.end()) return found->second;
      if (auto found = handlers.find(request.path); found != handlers.end()) handler = found->second;
    }
    if (handler) return handler(request);
    return ScriptedReply{.status = 404, .body = R"({"code":"NOT_FOUND"})"};
  }

  // Waits `pause`, or less when the server stops; false when it stopped.
  bool pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate, true when stopping, hence the negation: a 50 ms pause cut by
    // a stop at 10 ms yields false.
    return !changed.wait_for(lock, pause, [&] { return stopping; });
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }

  void serve(const httplib::Request& incoming, httplib::Response& response) {
    RecordedRequest request;
    request.method = incoming.method;
    request.target = incoming.target;
    // "/a?b=1" gives "/a"; with no '?', find returns npos and substr keeps the whole target.
    request.path = incoming.target.substr(0, incoming.target.find('?'));
    for (const auto& [name, value] : incoming.headers)
      if (!is_pseudo_header(name)) request.headers.emplace_back(name, value);
    request.body = incoming.body;
    request.remote_port = incoming.remote_port;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      changed.notify_all();
    }

    ScriptedReply reply = choose(request);
    if (reply.hold) {
      {
        std::lock_guard lock(mutex);
        gates.push_back(reply.hold);
        // Registering and checking stopping under the same lock as stop's loop means either stop
        // abandons this gate or this line does, so pass cannot block forever.
        if (stopping) reply.hold->abandon();
      }
      // An abandoned gate yields 503 with no body.
      if (!reply.hold->pass()) {
        response.status = 503;
        return;
      }
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);

    // httplib calls this provider repeatedly and each call writes the whole body again; it ends
    // only when a write fails because the client left.
    if (reply.endless) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      response.set_chunked_content_provider(reply.content_type, [body](std::size_t, httplib::DataSink& sink) {
        return sink.write(body->data(), body->size());
      });
      return;
    }
    if (!reply.stall_after && reply.trickle.count() == 0) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The declared length is the full body size; httplib calls again with offset advanced by the
    // bytes written.
    response.set_content_provider(
        body->size(), reply.content_type,
        [this, body, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Body of 100 bytes with stall_after 40: the first call writes 0 to 40, the next call at
          // offset 40 blocks until stop and then aborts the connection.
          if (reply.stall_after && offset >= *reply.stall_after) {
            wait_for_stop();
            return false;
          }
          std::size_t end = body->size();
          if (reply.stall_after) end = std::min(end, *reply.stall_after);
          if (reply.trickle.count() > 0) {
            if (!pause_unless_stopping(reply.trickle)) return false;
            // The max keeps a trickle_chunk of 0 from writing nothing and never advancing; it
            // sends one byte per pause.
            end = std::min(end, offset + std::max<std::size_t>(reply.trickle_chunk, 1));
          }
          return sink.write(body->data() + offset, end - offset);
        });
  }
};

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options options) : impl_(std::make_unique<Impl>()) {
  identity_ = options.identity ? *options.identity : make_test_tls_identity();
  CertPtr cert = read_certificate(identity_.certificate_pem);
  KeyPtr key = read_key(identity_.private_key_pem);
  // The server takes its own references to both.
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("the test server's TLS context");

  httplib::SSLServer& server = *impl_->server;
  std::size_t threads = options.threads;
  // Each held, stalled or trickled reply blocks a worker thread, so threads bounds how many can be
  // pending at once.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Without it, the head and the body leave in two segments and wait on delayed ACKs.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(options.keep_alive.count());
  server.set_keep_alive_max_count(options.keep_alive_requests);
  // The lambdas hold a raw Impl pointer; it stays valid because the destructor's stop joins the
  // listener before impl_ is destroyed.
  Impl* impl = impl_.get();
  // Route handlers rather than the pre-routing hook: only they see the request body.
  auto serve = [impl](const httplib::Request& request, httplib::Response& response) { impl->serve(request, response); };
  const std::string any_path = ".*";
  server.Get(any_path, serve);
  server.Post(any_path, serve);
  server.Put(any_path, serve);
  server.Patch(any_path, serve);
  server.Delete(any_path, serve);
  server.Options(any_path, serve);

  // bind_to_any_port returns the chosen port or a negative value; a failed explicit bind becomes
  // -1, so both failures reach the check below.
  if (options.port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("the test server cannot listen on 127.0.0.1");
  // Binding happens before this thread starts, so port_ is known when the constructor returns.
  impl_->listener = std::thread([impl] { impl->server->listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop has begun: wait for it, or a quick
  // stop leaves the listener in accept() for good.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // A stop that already joined the listener makes later calls, including the destructor's,
    // return here.
    if (impl_->stopping && !impl_->listener.joinable()) return;
    impl_->stopping = true;
    // Abandoning gates releases held replies; notify_all also wakes trickle pauses and stall
    // waits.
    for (const auto& gate : impl_->gates) gate->abandon();
    impl_->changed.notify_all();
  }
  // Called outside the lock, since serving threads need the mutex to finish.
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::reply(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->lasting.insert_or_assign(std::move(path), std::move(reply));
}

// Queued replies for a path are used in FIFO order, each exactly once.
void HttpsServer::reply_once(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[std::move(path)].push_back(std::move(reply));
}

void HttpsServer::handle(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.insert_or_assign(std::move(path), std::move(handler));
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpsServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : impl_->recorded)
    if (request.path == path) matching.push_back(request);
  return matching;
}

// Counts requests recorded since the last forget_requests, so after clearing, count is relative to
// that point.
bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

void HttpsServer::forget_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace quorvel::testing
