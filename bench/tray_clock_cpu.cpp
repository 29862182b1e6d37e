// The status item's clock on the real D-Bus item: the CPU time this process spends over 60 s
// (or the seconds given) with a timer running, while a stand-in panel in its own process
// (test-tray-host) reads every new label as a panel does. Printed as a share of one core and
// per tick.
//
//   tray_clock_cpu [seconds] [--no-timer]
//
// --no-timer measures the same with nothing running (the clock's pass without a title change),
// the baseline that the per-tick figure can be read against.
// Runs on the session bus when there is one, else on a private bus of its own.

#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/core/app.h"
#include "shell/core/runtime.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"
#include "tools/test-tray-host/glib_platform.h"
#include "tools/test-tray-host/tray_host.h"

namespace {

using namespace std::chrono_literals;

// Tasks run on real worker threads.
class GlibPlatform final : public tray_host::GlibStatusItemPlatform {
 public:
  void exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  shell::Runtime& runtime() override { return runtime_; }
  shell::SecretStore& secret_store() override { return secrets_; }
  shell::Result<std::shared_ptr<shell::Window>> create_window(const shell::App&, const shell::WindowConfig&) override {
    return shell::fail("no windows here");
  }

 private:
  shell::ThreadPoolRuntime runtime_;
  shell::testing::MemorySecretStore secrets_;
};

// The stand-in panel, one command line in and one answer line out.
class HostProcess {
 public:
  bool start() {
    gchar* argv[] = {const_cast<gchar*>(TEST_TRAY_HOST_PATH), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &pid_,
                                  &in_, &out_, nullptr, &error)) {
      std::fprintf(stderr, "tray_clock_cpu: %s\n", error->message);
      g_clear_error(&error);
      return false;
    }
    g_unix_fd_add(out_, G_IO_IN, &HostProcess::on_output, this);
    return answer().starts_with("ok");
  }
  ~HostProcess() {
    if (in_ >= 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
    }
    if (pid_) g_spawn_close_pid(pid_);
  }
  // The main loop keeps running while the host works: it talks to this process's item.
  std::string ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "error write";
    return answer();
  }

 private:
  std::string answer() {
    std::size_t newline;
    while ((newline = buffer_.find('\n')) == std::string::npos && !closed_) g_main_context_iteration(nullptr, TRUE);
    if (newline == std::string::npos) return "error the host has gone";
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    return line;
  }
  static gboolean on_output(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<HostProcess*>(data);
    char chunk[512];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      self->closed_ = true;
      return G_SOURCE_REMOVE;
    }
    self->buffer_.append(chunk, static_cast<std::size_t>(got));
    return G_SOURCE_CONTINUE;
  }
  GPid pid_ = 0;
  gint in_ = -1, out_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  bool timer_running = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-timer") timer_running = false;
    else if (std::atol(argv[i]) > 0) seconds = std::atol(argv[i]);
  }

  std::unique_ptr<tray_host::PrivateBus> bus;
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto started = tray_host::PrivateBus::start();
    if (!started) {
      std::fprintf(stderr, "tray_clock_cpu: %s\n", started.error().c_str());
      return 1;
    }
    bus = std::move(*started);
  }
  HostProcess host;
  if (!host.start()) return 1;

  auto platform = std::make_shared<GlibPlatform>();
  shell::AppBuilder builder(platform);
  builder.plugin<shell::LoginItemManager>(std::make_shared<shell::testing::TestLoginItems>());
  quorvel::manage_update_state(builder);
  shell::AppContext context;
  context.package.identifier = "app.quorvel.companion";
  context.package.version = *shell::parse_semantic_version("1.0.0");
  auto app = builder.build(std::move(context));
  if (!app || !app->launch_for_test()) return 1;
  app->manage(std::make_shared<quorvel::AppState>(
      "https://quorvel.test", "Quorvel/1.0.0 (Macintosh; macOS unknown)", nullptr,
      std::make_unique<quorvel::KeychainStore>(platform->secret_store(), "app.quorvel.companion", "session"),
      std::nullopt));
  {
    auto timer = app->state<quorvel::AppState>().timer.lock();
    if (timer_running) timer->running = quorvel::ActiveTimer{"Benchmark", app->runtime().now() - 3599s};
  }
  if (auto done = quorvel::setup_tray(*app); !done) {
    std::fprintf(stderr, "tray_clock_cpu: %s\n", done.error().c_str());
    return 1;
  }
  if (!host.ask("wait-item 5000").starts_with("ok")) {
    std::fprintf(stderr, "tray_clock_cpu: the item did not register\n");
    return 1;
  }

  double cpu_before = cpu_seconds();
  auto wall_before = std::chrono::steady_clock::now();
  std::string followed = host.ask("follow " + std::to_string(seconds * 1000));
  double cpu = cpu_seconds() - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  long ticks = followed.starts_with("ok ") ? std::atol(followed.c_str() + 3) : 0;

  std::printf("tray clock%s over %.1f s: %.1f ms CPU = %.3f%% of one core; %ld ticks read by the panel",
              timer_running ? "" : " (no timer)", wall, cpu * 1e3, 100.0 * cpu / wall, ticks);
  if (ticks > 0) std::printf(", %.0f us per tick", cpu * 1e6 / ticks);
  std::printf("\n");
  std::fflush(stdout);
  // The runtime's workers sleep inside endless tasks; the process ends without joining them.
  std::_Exit(0);
}
