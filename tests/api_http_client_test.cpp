// The shared HTTP client: connection reuse, concurrent calls, where completions run, and the
// roots built into the executable.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <thread>

#include "src/api/http_client.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace {

using quorvel::HttpClient;
using quorvel::HttpRequest;
using quorvel::HttpResponse;
using quorvel::testing::HttpsServer;
using namespace std::chrono_literals;

// Each test gets its own HTTPS server and a manual test platform whose runtime only the test
// thread pumps.
class HttpClientTest : public ::testing::Test {
 protected:
  // The client trusts only the test server's CA; with fresh set, it opens a new connection for
  // each request.
  std::shared_ptr<HttpClient> client(bool fresh = false) {
    auto made = HttpClient::create({.root_certificates = server.ca_pem(), .fresh_connection_per_request = fresh});
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  HttpRequest get(std::string path) { return {.method = "GET", .url = server.base_url() + path}; }

  HttpsServer server;
  shell::testing::TestPlatform platform;
};

TEST_F(HttpClientTest, ReusesItsConnectionUnlessToldOtherwise) {
  // Runs once with reuse and once without. The server records each request's remote port, so one
  // reused connection shows the same port three times and new connections show new ports.
  for (bool fresh : {false, true}) {
    auto http = client(fresh);
    // Clears the first round's requests so the second round counts only its own three.
    server.forget_requests();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(*quorvel::testing::run_task(platform, http->send(get("/api/ping"))));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    if (fresh) {
      EXPECT_NE(got[0].remote_port, got[1].remote_port);
      EXPECT_NE(got[1].remote_port, got[2].remote_port);
    } else {
      EXPECT_EQ(got[0].remote_port, got[1].remote_port);
      EXPECT_EQ(got[1].remote_port, got[2].remote_port);
    }
  }
}

TEST_F(HttpClientTest, CallsRunAtOnceAndCompleteOnTheCallersExecutor) {
  auto http = client();
  auto gate = std::make_shared<quorvel::testing::Gate>();
  // Replies to /api/held wait until the gate opens, which keeps those calls in flight.
  server.reply("/api/held", {.body = "held", .hold = gate});
  server.reply("/api/quick", {.body = "quick"});
  const auto test_thread = std::this_thread::get_id();

  auto call = [&](std::string path) -> asio::awaitable<shell::Result<HttpResponse>> {
    auto response = co_await http->send(get(path));
    // The manual runtime is pumped by this thread only.
    EXPECT_EQ(std::this_thread::get_id(), test_thread);
    co_return response;
  };
  std::vector<std::unique_ptr<quorvel::testing::Spawned<shell::Result<HttpResponse>>>> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(std::make_unique<quorvel::testing::Spawned<shell::Result<HttpResponse>>>(platform, call("/api/held")));
  // Waits until the server has received all four, so they are really in flight before the quick
  // call starts.
  ASSERT_TRUE(platform.run_until([&] { return server.requests().size() == 4; }));

  // A call made while four are held is not queued behind them.
  auto quick = quorvel::testing::run_task(platform, call("/api/quick"));
  ASSERT_TRUE(quick && *quick);
  EXPECT_EQ((*quick)->body, "quick");
  // The held calls are still unfinished after the quick one returned, so it was answered on its
  // own and not behind them.
  for (auto& task : held) EXPECT_FALSE(task->done());

  gate->open();
  for (auto& task : held) {
    auto response = task->finish();
    ASSERT_TRUE(response && *response);
    EXPECT_EQ((*response)->status, 200);
    // Once the gate opens, every held call completes with its full reply.
    EXPECT_EQ((*response)->body, "held");
  }
}

TEST_F(HttpClientTest, AStoppedClientFailsItsCallsInsteadOfLeavingThemWaiting) {
  auto http = client();
  auto gate = std::make_shared<quorvel::testing::Gate>();
  server.reply("/api/held", {.hold = gate});
  quorvel::testing::Spawned<shell::Result<HttpResponse>> pending(platform, http->send(get("/api/held")));
  ASSERT_TRUE(platform.run_until([&] { return server.requests().size() == 1; }));
  // Dropping the only reference stops the client while its call waits on the server.
  http.reset();
  auto outcome = pending.finish();
  ASSERT_TRUE(outcome);
  // The task ended (outcome present), and it ended with an error instead of a response.
  EXPECT_FALSE(*outcome);
  // Opened last so that the server's held reply can finish.
  gate->open();
}

// This process's sockets whose other end is the server: the client's side of its connections.
std::set<int> client_ports_to(int server_port) {
  // Walks this process's descriptors under /proc/self/fd, which is Linux only. It keeps IPv4
  // sockets whose peer port is the server's and collects their local ports. Descriptors that are
  // not connected sockets fail getpeername and are skipped.
  std::set<int> ports;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Every entry of that directory is named by its descriptor number.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{}, self{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != server_port) continue;
    size = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) == 0) ports.insert(ntohs(self.sin_port));
  }
  return ports;
}

// A burst of calls at once opens a connection for each; afterwards only a few stay open for
// reuse instead of every one of them.
TEST(HttpClientBurst, LeavesOnlyAFewIdleConnectionsAndStillReusesThem) {
  constexpr int kBurst = 200;
  // More server threads than burst calls, so all 200 can be held at once. A 60 s keep-alive stops
  // the server from closing idle connections before they are counted.
  HttpsServer server(HttpsServer::Options{.threads = kBurst + 8, .keep_alive = std::chrono::seconds(60)});
  shell::testing::TestPlatform platform;
  auto made = HttpClient::create({.root_certificates = server.ca_pem()});
  ASSERT_TRUE(made) << made.error();
  auto http = *made;
  auto gate = std::make_shared<quorvel::testing::Gate>();
  server.reply("/api/held", {.body = "held", .hold = gate});
  server.reply("/api/next", {.body = "next"});

  std::vector<std::unique_ptr<quorvel::testing::Spawned<shell::Result<HttpResponse>>>> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(std::make_unique<quorvel::testing::Spawned<shell::Result<HttpResponse>>>(
        platform, http->send({.method = "GET", .url = server.base_url() + "/api/held"})));
  ASSERT_TRUE(platform.run_until([&] { return server.requests().size() == kBurst; }, std::chrono::seconds(30)));
  // While held, each call occupies a connection of its own: 200 distinct local ports.
  EXPECT_EQ(client_ports_to(server.port()).size(), std::size_t{kBurst});
  gate->open();
  for (auto& call : burst) {
    auto response = call->finish();
    ASSERT_TRUE(response && *response);
  }

  auto left = client_ports_to(server.port());
  EXPECT_GE(left.size(), 1u);
  // After every call completes, between 1 and 16 connections remain open to the server.
  EXPECT_LE(left.size(), 16u);
  auto next = quorvel::testing::run_task(platform, http->send({.method = "GET", .url = server.base_url() + "/api/next"}));
  ASSERT_TRUE(next && *next);
  auto sent = server.requests_to("/api/next");
  ASSERT_EQ(sent.size(), 1u);
  // The next call runs on one of those leftover connections, identified by the remote port the
  // server saw.
  EXPECT_TRUE(left.contains(sent[0].remote_port));
}

// Every call of a burst opens a connection of its own, each verified against the app's whole
// set of roots; all of them are answered within the service's time limit.
TEST(HttpClientBurst, NewConnectionsOfABurstAreAllAnswered) {
  constexpr int kBurst = 400;
  // The server answers on 64 threads, fewer than the 400 calls.
  HttpsServer server(HttpsServer::Options{.threads = 64});
  shell::testing::TestPlatform platform;
  // The embedded bundle plus the test CA, so each verification runs against the full set of roots.
  auto made = HttpClient::create({.root_certificates = quorvel::built_in_root_certificates() + "\n" + server.ca_pem()});
  ASSERT_TRUE(made) << made.error();
  auto http = *made;
  server.reply("/api/settings", {.body = R"({"timezone":"Europe/Vienna"})"});

  std::vector<std::unique_ptr<quorvel::testing::Spawned<shell::Result<HttpResponse>>>> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(std::make_unique<quorvel::testing::Spawned<shell::Result<HttpResponse>>>(
        platform, http->send({.method = "GET", .url = server.base_url() + "/api/settings"})));
  int answered = 0;
  std::string failure;
  for (auto& call : burst) {
    // Each call may take up to 30 s. The last error text is kept for the failure message.
    auto response = call->finish(std::chrono::seconds(30));
    if (response && *response && (*response)->status == 200) ++answered;
    else if (response && !*response) failure = response->error();
  }
  EXPECT_EQ(answered, kBurst) << failure;
  std::set<int> ports;
  for (const auto& request : server.requests()) ports.insert(request.remote_port);
  // More than 200 distinct client ports among 400 requests shows that most used new connections.
  EXPECT_GT(ports.size(), std::size_t{kBurst / 2});
}

TEST_F(HttpClientTest, ItsSchemesAndSizeLimitBoundWhatARequestMayRead) {
  // 64 KiB is 65536 bytes.
  constexpr std::size_t kLimit = 64 * 1024;
  auto made = HttpClient::create({.root_certificates = server.ca_pem(), .protocols = "https", .max_body_bytes = kLimit});
  ASSERT_TRUE(made) << made.error();
  auto http = *made;
  server.reply("/whole", {.body = std::string(kLimit, 'a')});
  server.reply("/declared", {.body = std::string(kLimit + 1, 'a')});
  // /whole is exactly the limit, /declared is one byte over it, and /endless keeps sending with no
  // end, so only the limit can stop it.
  server.reply("/endless", {.body = std::string(16 * 1024, 'z'), .endless = true});
  auto fetch = [&](std::string url) {
    auto outcome = quorvel::testing::run_task(platform, http->send({.method = "GET", .url = std::move(url)}));
    EXPECT_TRUE(outcome) << "the request did not end";
    // A task that did not end becomes a failure, so the checks after it still run.
    return outcome.value_or(shell::fail("did not end"));
  };

  auto whole = fetch(server.base_url() + "/whole");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body.size(), kLimit);
  for (const char* path : {"/declared", "/endless"}) {
    auto refused = fetch(server.base_url() + path);
    ASSERT_FALSE(refused) << path;
    // A body one byte over and an endless body fail with the same text, naming the client's limit.
    EXPECT_EQ(refused.error(), "the reply is larger than 64 KiB") << path;
  }
  // The text picks the unit: 256 << 20 bytes is 256 MiB.
  EXPECT_EQ(quorvel::body_too_large_text(std::size_t{256} << 20), "the reply is larger than 256 MiB");

  // A request may ask for less than the client's limit, never for more.
  auto send_limited = [&](std::string path, std::size_t limit) {
    auto outcome = quorvel::testing::run_task(
        platform, http->send({.method = "GET", .url = server.base_url() + path, .max_body_bytes = limit}));
    EXPECT_TRUE(outcome) << "the request did not end";
    return outcome.value_or(shell::fail("did not end"));
  };
  auto lower = send_limited("/whole", 1000);
  ASSERT_FALSE(lower);
  // A per-request limit of 1000 is below the 65536-byte body, so it fails and names 1000 bytes.
  EXPECT_EQ(lower.error(), "the reply is larger than 1000 bytes");
  auto higher = send_limited("/endless", kLimit * 4);
  ASSERT_FALSE(higher);
  // Asking for four times the limit still stops at the client's 64 KiB.
  EXPECT_EQ(higher.error(), "the reply is larger than 64 KiB");
  // A per-request limit equal to the body's size passes.
  EXPECT_TRUE(send_limited("/whole", kLimit));

  server.forget_requests();
  // A local file, plain http to the test server itself, and ftp are all refused by protocols =
  // "https".
  for (std::string url : {std::string("file:///dev/zero"), "http://127.0.0.1:" + std::to_string(server.port()) + "/whole",
                          std::string("ftp://127.0.0.1/whole")})
    EXPECT_FALSE(fetch(url)) << url;
  // Nothing reached the server, so the http URL was refused before any connection was made.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientSettings, TheBuiltInRootsAreTheEmbeddedBundle) {
  std::string roots = quorvel::built_in_root_certificates();
  // The embedded bundle is a PEM text of over 100,000 bytes.
  EXPECT_GT(roots.size(), 100'000u);
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(quorvel::build_service_http_client());
  auto no_roots = HttpClient::create({.root_certificates = ""});
  // An empty set of roots makes create fail.
  ASSERT_FALSE(no_roots);
}

TEST(HeaderRules, FieldValuesAndNames) {
  // A tab and non-ASCII bytes are accepted in values.
  EXPECT_TRUE(quorvel::valid_header_value("Bearer a\tb"));
  EXPECT_TRUE(quorvel::valid_header_value("caf\xC3\xA9"));
  // The control byte 0x01 and DEL are refused in values.
  EXPECT_FALSE(quorvel::valid_header_value("a\x01"));
  EXPECT_FALSE(quorvel::valid_header_value("a\x7F"));
  // Names may not contain a space or a colon, and may not be empty.
  EXPECT_FALSE(quorvel::valid_header_name("Bad Name"));
  EXPECT_FALSE(quorvel::valid_header_name("Bad:Name"));
  EXPECT_FALSE(quorvel::valid_header_name(""));
  // Names compare without regard to case.
  EXPECT_TRUE(quorvel::header_name_equals("content-type", "Content-Type"));
}

}  // namespace
