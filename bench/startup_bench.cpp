// Serving the page's script module (lookup plus inflate) and the in-memory start-up from the
// configuration to the end of setup.

#include <benchmark/benchmark.h>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/core/assets.h"
#include "shell/testing/test_platform.h"
#include "src/app/setup.h"

namespace {

void ServeScriptModule(benchmark::State& state) {
  const shell::PageAssets& assets = quorvel_page_assets();
  std::string key;
  for (const auto& entry : assets.iterate())
    if (entry.key.ends_with(".js")) key = std::string(entry.key);
  std::string policy = quorvel::build_app_context(assets).security.content_security_policy;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = shell::serve_page_asset(assets, policy, key);
    bytes = served->bytes.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["served_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ServeScriptModule)->Unit(benchmark::kMicrosecond);

void StartToEndOfSetup(benchmark::State& state) {
  for (auto _ : state) {
    auto platform = std::make_shared<shell::testing::TestPlatform>();
    shell::AppBuilder builder(platform);
    builder.setup([](const shell::App& app) { return quorvel::setup_app(app); });
    auto app = builder.build(quorvel::build_app_context(quorvel_page_assets()));
    auto outcome = app->launch_for_test();
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(StartToEndOfSetup)->Unit(benchmark::kMicrosecond);

}  // namespace
