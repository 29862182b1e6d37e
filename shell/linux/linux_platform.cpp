/*
 * Runs the shell on GTK. A GtkApplication registered on the session bus under the app's identifier
 * decides whether this process is primary or a second launch, and its GLib main loop is the main
 * thread. `run` registers the application; a remote launch hands its command line to the primary
 * and ends. Otherwise `run` keeps the loop going until it quits, then runs the exit hooks and ends
 * with the code from `exit`. Other threads reach the main thread through `post`. `restart` runs
 * the hooks, frees the bus name and replaces the process image with the same executable.
 */
#include "shell/linux/linux_platform.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/linux/shared/files.h"
#include "shell/linux/shared/gobject_ref.h"
#include "shell/linux/web_page/page_context.h"

namespace shell::gtk {

namespace {

// The posted work runs from an idle source of the default context, so it never runs on the
// caller's thread, even while nobody iterates the loop.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  run_or_end_process(*work);
  // Returning G_SOURCE_REMOVE makes this a single run, and the source then frees the function
  // through `delete_posted`.
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The calling thread is recorded as the main thread. The backend choice only takes effect before
// GDK opens its display, so it is made here at construction.
LinuxPlatform::LinuxPlatform(std::vector<std::string> args, LinuxOptions options)
    : args_(std::move(args)),
      options_(options),
      main_thread_(std::this_thread::get_id()),
      executable_(running_executable().string()),
      runtime_(std::make_unique<ThreadPoolRuntime>()) {
  // Placing the panel and grabbing hot keys need X11; under Wayland GDK takes XWayland.
  gdk_set_allowed_backends("x11,*");
}

// Windows were made from the page context, so they are dropped before it, and the application goes
// last.
LinuxPlatform::~LinuxPlatform() {
  {
    std::lock_guard lock(mutex_);
    windows_.clear();
  }
  page_context_.reset();
  if (application_) g_object_unref(application_);
}

// Once the loop is gone, posted work is refused. On the main thread the work runs at once, inside
// this call. From other threads, the source gets G_PRIORITY_DEFAULT instead of the idle default,
// so posted work runs alongside other default sources rather than after them. Unreffing after the
// attach leaves the context holding the only reference.
bool LinuxPlatform::post(std::function<void()> work) {
  if (loop_gone_) return false;
  if (is_main_thread()) {
    work();
    return true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), delete_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

// Repeated calls reuse the application and register it only once. An invalid identifier is refused
// before anything is made. With `unique` off, NON_UNIQUE makes every launch primary.
// HANDLES_COMMAND_LINE routes each launch through `on_command_line`. Registration blocks until the
// bus answers.
Result<GtkApplication*> LinuxPlatform::register_application(const App& app) {
  if (!application_) {
    const std::string& identifier = app.context().package.identifier;
    if (!g_application_id_is_valid(identifier.c_str()))
      return fail("not a valid application identifier: " + identifier);
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (options_.unique ? 0 : G_APPLICATION_NON_UNIQUE));
    application_ = gtk_application_new(identifier.c_str(), flags);
    g_signal_connect(application_, "startup", G_CALLBACK(&LinuxPlatform::on_startup), this);
    g_signal_connect(application_, "command-line", G_CALLBACK(&LinuxPlatform::on_command_line), this);
    g_signal_connect(application_, "activate", G_CALLBACK(&LinuxPlatform::on_activate), this);
  }
  if (!registered_) {
    ErrorSlot error;
    if (!g_application_register(G_APPLICATION(application_), nullptr, error.out()))
      return fail("the application cannot register on the session bus: " + error.message());
    registered_ = true;
    mark_start_step("application registered on the bus");
  }
  return application_;
}

bool LinuxPlatform::is_remote() const {
  // Before registration there is no primary to defer to, so this is false.
  return application_ && registered_ && g_application_get_is_remote(G_APPLICATION(application_));
}

void LinuxPlatform::hand_over_to_primary() {
  std::vector<char*> argv;
  for (const auto& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Sends the command line (arguments and working directory) to the primary and waits until
  // the primary has taken it. The second launch ends with 0 whatever the primary answers.
  (void)g_application_run(G_APPLICATION(application_), static_cast<int>(args_.size()), argv.data());
  end_process(0);
}

void LinuxPlatform::on_second_instance(SecondInstance callback) { second_instance_ = std::move(callback); }

// Held here, not before registering: a remote instance that holds never returns from its run.
void LinuxPlatform::on_startup(GtkApplication* application, void*) {
  mark_start_step("GTK started");
  g_application_hold(G_APPLICATION(application));
}

// A local command line is this process's own launch: on its first call it marks the loop as
// running and calls `ready_` from inside the loop, so `ready_` runs on the main thread. A remote
// command line comes from a second launch: its arguments are copied (a null entry becomes "") and
// passed with its working directory. The return value is the status given to that launch.
int LinuxPlatform::on_command_line(GtkApplication*, GApplicationCommandLine* command_line, void* self) {
  auto* platform = static_cast<LinuxPlatform*>(self);
  if (!g_application_command_line_get_is_remote(command_line)) {
    if (!platform->launched_) {
      platform->launched_ = true;
      platform->loop_running_ = true;
      if (platform->ready_) platform->ready_();
    }
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (platform->second_instance_)
    run_or_end_process([&] { platform->second_instance_(std::move(args), cwd ? cwd : ""); });
  return 0;
}

// Activation over D-Bus without a command line (a desktop launcher) wakes the app like a
// second launch without arguments.
void LinuxPlatform::on_activate(GtkApplication*, void* self) {
  // Before the first launch has been handled, activation is ignored.
  auto* platform = static_cast<LinuxPlatform*>(self);
  if (platform->launched_ && platform->second_instance_) platform->second_instance_({}, "");
}

// A failed registration is fatal, and a remote launch never returns from the hand-over. `ready_`
// is stored before the loop starts because `on_command_line` calls it. After the loop ends,
// `loop_running_` is cleared so that a later `exit` ends the process directly, and `loop_gone_` is
// set only after the hooks, so that `post` still accepts work while they run.
int LinuxPlatform::run(const App& app, std::function<void()> ready) {
  auto registered = register_application(app);
  if (!registered) end_process_on_fatal_error(registered.error());
  if (is_remote()) hand_over_to_primary();
  ready_ = std::move(ready);
  std::vector<char*> argv;
  for (const auto& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  (void)g_application_run(G_APPLICATION(application_), static_cast<int>(args_.size()), argv.data());
  loop_running_ = false;
  run_exit_hooks();
  loop_gone_ = true;
  end_process(exit_code_);
}

// Before the loop runs, or with no application, the process ends at once, and the hooks run first
// only on the main thread. Otherwise a quit is posted, and `run` runs the hooks and ends with the
// stored code. Example: exit(3) from a worker posts the quit, g_application_run returns, the hooks
// run and the process ends with 3.
void LinuxPlatform::exit(int code) {
  exit_code_ = code;
  if (!application_ || !loop_running_) {
    if (is_main_thread()) run_exit_hooks();
    end_process(code);
  }
  post([this] { g_application_quit(G_APPLICATION(application_)); });
}

// The hooks are copied and run outside the lock, so a hook may call `add_exit_hook` without a
// deadlock; a hook added that way does not run this time.
void LinuxPlatform::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = exit_hooks_;
  }
  for (const auto& hook : hooks) hook();
}

char** environment_without(const std::vector<std::string>& names) {
  char** environment = g_get_environ();
  // g_environ_unsetenv may return a new array, which replaces the old one; a name that is not set
  // leaves it as it is.
  for (const std::string& name : names) environment = g_environ_unsetenv(environment, name.c_str());
  return environment;
}

void LinuxPlatform::restart() {
  // Off the main thread, the hooks are posted and the caller waits until they have run. If `post`
  // refuses the work, the wait is skipped.
  if (is_main_thread()) {
    run_exit_hooks();
  } else {
    // The stores flush on the main thread; wait for them unless the loop is gone.
    std::mutex done_mutex;
    std::condition_variable done;
    bool finished = false;
    if (post([&] {
          run_exit_hooks();
          std::lock_guard lock(done_mutex);
          finished = true;
          done.notify_one();
        })) {
      std::unique_lock lock(done_mutex);
      done.wait(lock, [&] { return finished; });
    }
  }
  // The new process must find the bus name free, or it would hand over to this one.
  if (application_ && registered_ && !is_remote() && options_.unique) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(application_))), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (released) g_variant_unref(released);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
  }
  // Replies still queued on the bus, such as the menu's answer to the click that restarts,
  // would die with this process image.
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(session, nullptr, nullptr);
    g_object_unref(session);
  }
  std::vector<char*> argv;
  for (const auto& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Flushes every stdio stream so buffered output is not lost with the process image.
  std::fflush(nullptr);
  // execve does not search PATH, so when no executable was resolved at start, argv[0] is used as
  // the path.
  const std::string& program = executable_.empty() ? args_.front() : executable_;
  char** environment = environment_without(options_.own_variables);
  execve(program.c_str(), argv.data(), environment);
  // Reached only when execve fails.
  g_strfreev(environment);
  end_process_on_fatal_error("cannot restart " + program + ": " + std::strerror(errno));
}

SecretStore& LinuxPlatform::secret_store() {
  std::lock_guard lock(mutex_);
  if (!secret_store_) throw ProgrammingError("no secret store was given to the platform");
  return *secret_store_;
}

// Made once. Its view list is rebuilt on each call from the live windows, so windows created later
// are included.
PageContext& LinuxPlatform::page_context(const App& app) {
  if (!page_context_) {
    page_context_ = std::make_unique<PageContext>(app, *this, options_, [this] {
      std::vector<WebKitWebView*> views;
      for (const auto& window : windows())
        if (window->alive()) views.push_back(window->web_view());
      return views;
    });
    mark_start_step("web context made");
  }
  return *page_context_;
}

// `accessory_` is passed in so that windows made after `set_accessory_policy` skip the taskbar
// from the start. The list keeps a shared reference to each window until the destructor.
Result<std::shared_ptr<Window>> LinuxPlatform::create_window(const App& app, const WindowConfig& config) {
  if (!is_main_thread()) throw ProgrammingError("windows are created on the main thread");
  auto window = WebWindow::create(app, page_context(app), config, accessory_);
  if (!window) return fail(window.error());
  if (application_ && registered_) gtk_application_add_window(application_, (*window)->gtk_window());
  std::lock_guard lock(mutex_);
  windows_.push_back(*window);
  return std::static_pointer_cast<Window>(*window);
}

std::vector<std::shared_ptr<WebWindow>> LinuxPlatform::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

// The maker is copied under the lock and called outside it, so a slow maker does not hold
// `mutex_`.
Result<std::shared_ptr<TrayIcon>> LinuxPlatform::create_tray(const App& app, TrayIconConfig config) {
  TrayMaker maker;
  {
    std::lock_guard lock(mutex_);
    maker = tray_maker_;
  }
  if (!maker) return fail("no status item host on this desktop");
  return maker(app, std::move(config));
}

// `accessory_` is a plain bool that `create_window` reads on the main thread, so the change runs
// there. It covers the windows already open, while later windows get the flag through
// `create_window`. If `post` refuses the work, nothing changes.
void LinuxPlatform::set_accessory_policy() {
  auto apply = [this] {
    accessory_ = true;
    for (const auto& window : windows()) window->set_skip_taskbar(true);
  };
  if (is_main_thread()) apply();
  else post(apply);
}

// Hooks run in the order they were added.
void LinuxPlatform::add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  exit_hooks_.push_back(std::move(hook));
}

void LinuxPlatform::set_tray_maker(TrayMaker maker) {
  std::lock_guard lock(mutex_);
  tray_maker_ = std::move(maker);
}

void LinuxPlatform::set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(mutex_);
  secret_store_ = std::move(store);
}

}  // namespace shell::gtk
