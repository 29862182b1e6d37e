#pragma once

// Helpers of the tests that run the GTK backend for real: the display check, a main-loop pump
// with a deadline, a page table made from tests/linux/fixtures, JavaScript run in a view and the
// fixture page's readiness.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/assets.h"
#include "tests/support/files.h"

namespace gtk_test {

inline bool display_available() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// GTK starts once per process; false when there is no display to start on.
inline bool start_gtk() {
  static const bool started = display_available() && gtk_init_check(nullptr, nullptr);
  return started;
}

// Iterates the default main context until `done` holds or `limit` has passed.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool expired = false;
  guint timer = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Lets pending events (configure, focus, property changes) arrive.
inline void settle(std::chrono::milliseconds time = std::chrono::milliseconds(150)) {
  bool waited = false;
  g_timeout_add(static_cast<guint>(time.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &waited);
  while (!waited) g_main_context_iteration(nullptr, TRUE);
}

// Not __FILE__: with a ccache base folder it is relative to the build folder, not the test's.
inline std::filesystem::path fixtures() { return std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/linux/fixtures"; }

using quorvel::testing::read_file;

// The fixture folder as a page table, compressed the way the build compresses the real page.
class FixturePages {
 public:
  static const shell::PageAssets& assets() {
    static FixturePages pages;
    return pages.assets_;
  }
  // The served bytes of a fixture file, for comparisons.
  static std::string file(const std::string& key) { return read_file(fixtures() / key.substr(1)); }

 private:
  FixturePages() : assets_(entries(), &FixturePages::find, hashes(), {}) {}

  static const std::vector<shell::PageAsset>& entries() {
    static const std::vector<shell::PageAsset> table = [] {
      static std::map<std::string, std::vector<std::uint8_t>> stored;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures())) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_file(entry.path());
        std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
        std::vector<std::uint8_t> out(size);
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
        out.resize(size);
        stored["/" + std::filesystem::relative(entry.path(), fixtures()).generic_string()] = std::move(out);
      }
      std::vector<shell::PageAsset> assets;
      for (const auto& [key, bytes] : stored) assets.push_back({key, bytes});
      return assets;
    }();
    return table;
  }
  static const shell::PageAsset* find(std::string_view key) {
    for (const auto& entry : entries())
      if (entry.key == key) return &entry;
    return nullptr;
  }
  static std::span<const shell::HashSource> hashes() {
    static const shell::HashSource sources[] = {
        {shell::HashSource::Kind::script, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"}};
    return sources;
  }

  shell::PageAssets assets_;
};

// What a piece of JavaScript gave back: its value as JSON, or the exception's message.
struct ScriptOutcome {
  bool ok = false;
  std::string json;   // ok
  std::string error;  // !ok
};

// Runs `body` as an async function in the view's page (so it may await) and waits for it.
inline ScriptOutcome run_script(WebKitWebView* view, const std::string& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Call {
    bool done = false;
    ScriptOutcome outcome;
  };
  // Left behind when the script never answers: the late callback still has somewhere to write.
  auto* call = new Call;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          call->outcome = {true, json ? json : "undefined", {}};
          g_free(json);
          g_object_unref(value);
        } else {
          call->outcome = {false, {}, error ? error->message : "no value"};
          g_clear_error(&error);
        }
        call->done = true;
      },
      call);
  if (!pump_until([&] { return call->done; }, limit)) return {false, {}, "the script did not finish"};
  ScriptOutcome outcome = std::move(call->outcome);
  delete call;
  return outcome;
}

// Waits until the fixture page's own script has run in the view's document, which a finished
// load alone does not tell on a busy machine. The page says so with an event; asked too early,
// this waits for it, and a document that a later load replaces is asked again.
inline bool fixture_page_ready(WebKitWebView* view, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const char* ready = "if (!window.fixtureReady) await new Promise(resolve => "
                      "window.addEventListener('fixture-ready', resolve, {once: true})); return true;";
  return pump_until([&] { return run_script(view, ready).json == "true"; }, limit);
}

}  // namespace gtk_test
