// send_request against the in-process HTTPS server: requests per second, median latency and the
// process's CPU time per request, with the client's connection reused and with a fresh
// connection (TCP + TLS) per request, trusting the server's CA alone or, as the app does, the
// built-in roots with it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "src/api/http_client.h"
#include "src/api/request.h"
#include "src/shared/app_state.h"
#include "tests/support/https_server.h"

namespace {

constexpr const char* kPath = "/api/time-entries/timer";

quorvel::testing::HttpsServer& server() {
  static quorvel::testing::HttpsServer instance = [] {
    quorvel::testing::HttpsServer::Options options;
    options.threads = 8;
    return quorvel::testing::HttpsServer(options);
  }();
  static bool scripted = [] {
    instance.reply(kPath, {.body = R"({"entry":{"id":"e-1","title":"Writing","elapsedSec":754}})"});
    return true;
  }();
  (void)scripted;
  return instance;
}

double process_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

enum class Roots { server_ca, built_in };

void send_request_rate(benchmark::State& state, bool fresh_connection, Roots roots) {
  auto& service = server();
  std::string trusted = service.ca_pem();
  if (roots == Roots::built_in) trusted = quorvel::built_in_root_certificates() + "\n" + trusted;
  auto client = quorvel::HttpClient::create(
      {.root_certificates = trusted, .fresh_connection_per_request = fresh_connection});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  quorvel::AppState app_state(service.base_url(), "Quorvel/1.0.0 (Macintosh; macOS unknown)", *client, nullptr,
                              std::nullopt);
  asio::io_context io;
  std::vector<double> latencies_us;
  // The server's share (its side of each handshake) is in it too.
  const double cpu_before = process_cpu_us();

  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::optional<shell::Result<quorvel::ApiReply>> outcome;
    asio::co_spawn(io, quorvel::send_request(app_state, "GET", kPath, "bench-token", std::nullopt),
                   [&](std::exception_ptr, shell::Result<quorvel::ApiReply> reply) { outcome = std::move(reply); });
    io.restart();
    io.run();
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    if (!outcome || !*outcome || (*outcome)->status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
  }

  if (latencies_us.empty()) return;
  state.counters["cpu_us_per_request"] = (process_cpu_us() - cpu_before) / static_cast<double>(latencies_us.size());
  std::nth_element(latencies_us.begin(), latencies_us.begin() + latencies_us.size() / 2, latencies_us.end());
  state.counters["median_latency_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(send_request_rate, reused_connection, false, Roots::server_ca)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(send_request_rate, fresh_connection, true, Roots::server_ca)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(send_request_rate, fresh_connection_built_in_roots, true, Roots::built_in)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
