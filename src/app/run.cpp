/*
 * Assembles and runs the application: `run` makes the builder with the backend's plugins and
 * hooks, waits while the configuration is built on a thread with a stack this code maps itself,
 * builds the app from that configuration, then gives the main thread to the event loop. Each
 * start-up failure goes to the shell's fatal-error path rather than back to the caller. The same
 * connection maker reaches both the before-windows step and the setup step, so the connection
 * begun early is the one setup takes.
 */
#include "src/app/run.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "src/app/commands.h"
#include "src/app/setup.h"
#include "src/panel/panel_window.h"
#include "src/shortcuts/shortcuts.h"
#include "src/updates/updates.h"

namespace quorvel {

namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

// Shared with the build thread without a lock: the caller reads it only after `pthread_join`. When
// `context` stays empty, `failure` holds the reason.
struct ConfigurationJob {
  const ContextBuilder* build;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* build_app_context_thunk(void* argument) {
  auto* job = static_cast<ConfigurationJob*>(argument);
  // Named from inside, so the name stands before the build begins.
  pthread_setname_np(pthread_self(), kConfigurationThreadName);
  // Every exception is caught here, so a throw from the builder comes back to the caller as text
  // instead of leaving the thread function.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

shell::AppContext build_context_on_large_stack(const ContextBuilder& build_context) {
  ConfigurationJob job{&build_context, std::nullopt, {}};
  // The stack is the app's own, with a guard page below it, and goes back to the system once
  // the thread has ended: the C library would keep a stack of its own making, and every page
  // the build touched, for threads that never come.
  const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One mapping holds the guard page at its lowest address and the stack above it. With 4096-byte
  // pages that is 4096 + 8388608 bytes. MAP_NORESERVE means pages are only backed once the build
  // touches them.
  void* mapped = mmap(nullptr, guard + kConfigurationStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED)
    shell::end_process_on_fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(errno));
  // The stack grows down into this page, so an overflow faults here instead of writing into
  // whatever lies below.
  mprotect(mapped, guard, PROT_NONE);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, static_cast<char*>(mapped) + guard, kConfigurationStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_app_context_thunk, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    shell::end_process_on_fatal_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  // The join must come before the unmap and before `job` is read, because the thread runs on this
  // mapping and writes into `job`.
  pthread_join(thread, nullptr);
  munmap(mapped, guard + kConfigurationStack);
  if (!job.context)
    shell::end_process_on_fatal_error("the generated configuration failed during its creation: " + job.failure);
  return std::move(*job.context);
}

shell::AppBuilder app_builder(const shell::Backend& backend, ServiceConnectionMaker connect) {
  shell::AppBuilder builder(backend.platform);
  builder.plugin(backend.single_instance(on_second_instance));
  builder.plugin(backend.native_panels());
  builder.plugin(backend.key_value_store());
  builder.plugin(backend.url_opener());
  builder.plugin(backend.login_items());
  builder.plugin(backend.updater());
  builder.plugin(backend.global_shortcuts(on_global_shortcut));
  manage_update_state(builder);
  // Copies `connect` before the next line moves it into the setup step. Swapping these two lines
  // would leave this copy empty.
  builder.before_windows([connect](const shell::App& app) { begin_early_setup(app, connect); });
  builder.setup([connect = std::move(connect)](const shell::App& app) { return setup_app(app, connect); });
  builder.invoke_handler(dispatch_command);
  return builder;
}

int run(shell::Backend backend, ContextBuilder build_context) {
  // The builder exists before the configuration thread starts; the configuration is only needed
  // once `build` is called.
  shell::AppBuilder builder = app_builder(backend);
  shell::AppContext context = build_context_on_large_stack(build_context);
  shell::mark_start_step("configuration built");
  auto app = builder.build(std::move(context));
  if (!app) shell::end_process_on_fatal_error("Quorvel failed to start: " + app.error());
  shell::mark_start_step("plugins initialised");
  return app->run();
}

}  // namespace quorvel
