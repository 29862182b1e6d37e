// Serving the page's document, script module and style sheet as the page scheme does (lookup,
// inflate, policy); the served_bytes counter of each is the size that the web view receives
// (bench/figures.sh compares them with their reference sizes).

#include <benchmark/benchmark.h>

#include <string>

#include "configuration/app_context.h"
#include "shell/core/assets.h"

namespace {

// The key of the one asset whose name ends so ("/index.html" is its own key).
std::string asset_key(std::string_view suffix) {
  for (const auto& entry : quorvel_page_assets().iterate())
    if (entry.key.ends_with(suffix)) return std::string(entry.key);
  return std::string(suffix);
}

void serve(benchmark::State& state, std::string_view suffix) {
  const shell::PageAssets& assets = quorvel_page_assets();
  const std::string key = asset_key(suffix);
  const std::string policy = quorvel::build_app_context(assets).security.content_security_policy;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = shell::serve_page_asset(assets, policy, key);
    if (!served || served->key != key) {
      state.SkipWithError("the asset is not served under its own key");
      return;
    }
    bytes = served->bytes.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetLabel(key);
  state.counters["served_bytes"] = static_cast<double>(bytes);
}

void ServeDocument(benchmark::State& state) { serve(state, "/index.html"); }
void ServeScript(benchmark::State& state) { serve(state, ".js"); }
void ServeStyleSheet(benchmark::State& state) { serve(state, ".css"); }

BENCHMARK(ServeDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServeScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServeStyleSheet)->Unit(benchmark::kMicrosecond);

}  // namespace
