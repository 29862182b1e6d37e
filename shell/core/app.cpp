/*
 * Every App copy and the AppBuilder share one AppCore, so state, plugins, windows, trays and
 * listeners registered through any of them are seen by all. The builder fills the core unlocked;
 * build stores the context and initialises the plugins, and run hands the platform a callback that
 * calls launch to create the windows and run setup. Page calls enter through handle_invoke: plugin
 * commands pass a permission check and are handled as event commands, and the rest go to the app's
 * handler. Locked sections copy what they need and end before scripts, hooks or platform calls
 * run.
 */
#include "shell/core/app.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/core/event_plugin.h"
#include "shell/core/process.h"
#include "shell/core/start_timeline.h"

namespace shell {

namespace detail {

// Returns the demangled name when __cxa_demangle reports status 0, otherwise the raw name; freeing
// its buffer is harmless when it returned null.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

// Written by AppBuilder for the hooks and the context; App only reads those.
struct AppCore {
  std::shared_ptr<Platform> platform;
  AppContext context;
  AppBuilder::LaunchHook before_windows;
  AppBuilder::SetupHook setup;
  AppBuilder::InvokeHandler handler;

  mutable std::mutex mutex;  // guards the maps below, never held across a call out
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  // The plugin object seen as its registered interface, not owning: the plugins vector keeps it
  // alive.
  std::map<std::type_index, void*> plugin_interfaces;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<TrayIcon>> trays;
  EventListeners listeners;
  // Entries are only appended, so each fires on every later first subscription that matches, and a
  // duplicate fires twice.
  struct FirstListenerHook {
    std::string label, event;
    std::function<void(const App&)> subscribed;
  };
  std::vector<FirstListenerHook> first_listener_hooks;
};

}  // namespace detail

const AppContext& App::context() const { return core_->context; }
Platform& App::platform() const { return *core_->platform; }

// The lock is released before the not-found path, so the name lookup and the throw run unlocked;
// with required false a missing type yields nullptr.
std::shared_ptr<void> App::find_state(const std::type_info& type, bool required) const {
  {
    std::lock_guard lock(core_->mutex);
    auto found = core_->states.find(type);
    if (found != core_->states.end()) return found->second;
  }
  if (!required) return nullptr;
  throw ProgrammingError("state not managed for field: " + detail::type_name(type));
}

// emplace keeps the existing value, so a second value for a type is dropped and false returned.
bool App::add_state(const std::type_info& type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

void* App::find_plugin(const std::type_info& type) const {
  {
    std::lock_guard lock(core_->mutex);
    auto found = core_->plugin_interfaces.find(type);
    if (found != core_->plugin_interfaces.end()) return found->second;
  }
  throw ProgrammingError("plugin not registered: " + detail::type_name(type));
}

bool App::has_plugin(const std::type_info& type) const {
  std::lock_guard lock(core_->mutex);
  return core_->plugin_interfaces.contains(type);
}

// On the main thread the work runs at once and true is returned; elsewhere the platform's post
// result is returned.
bool App::run_on_main_thread(std::function<void()> work) const {
  if (is_main_thread()) {
    work();
    return true;
  }
  return platform().post(std::move(work));
}

asio::awaitable<void> App::on_main_thread(std::function<void()> work) const {
  if (is_main_thread()) {
    work();
    co_return;
  }
  // Kept so the task can be resumed on its own executor when the main thread refuses the work.
  auto caller = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, caller](auto handler, std::function<void()> work) {
        // The completion handler is move-only while std::function needs a copyable callable, so
        // the lambdas share it through a shared_ptr.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler is called right after the work, on the main thread, so the coroutine resumes
        // there.
        bool posted = run_on_main_thread([resume, work = std::move(work)] {
          work();
          (std::move(*resume))();
        });
        // A refused post runs neither the work nor the resume; resuming on the caller's executor
        // keeps the coroutine from waiting forever.
        if (!posted) asio::post(caller, [resume] { (std::move(*resume))(); });
      },
      asio::use_awaitable, std::move(work));
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& window : core_->windows)
    if (window->label() == label) return window;
  return nullptr;
}

// Only windows with this label that listen to the event are targets, gathered under the lock;
// scripts run on the main thread once it is released.
Result<void> App::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) const {
  if (!valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  std::vector<std::shared_ptr<Window>> targets;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& window : core_->windows)
      if (window->label() == label && core_->listeners.has(window->label(), event))
        targets.push_back(window);
  }
  std::string script = event_delivery_script(event, payload_json);
  for (const auto& target : targets) {
    run_on_main_thread([target, script] { target->evaluate_script(script); });
  }
  return {};
}

void App::forget_listeners(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.forget(label);
}

void App::on_first_listener(std::string label, std::string event, std::function<void(const App&)> subscribed) const {
  std::lock_guard lock(core_->mutex);
  core_->first_listener_hooks.push_back({std::move(label), std::move(event), std::move(subscribed)});
}

// The platform creates the tray unlocked; only a successful tray is recorded, and a failure is
// returned unchanged.
Result<std::shared_ptr<TrayIcon>> App::create_tray(TrayIconConfig config) const {
  auto tray = platform().create_tray(*this, std::move(config));
  if (!tray) return tray;
  std::lock_guard lock(core_->mutex);
  core_->trays.push_back(*tray);
  return tray;
}

std::shared_ptr<TrayIcon> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& tray : core_->trays)
    if (tray->id() == id) return tray;
  return nullptr;
}

void App::exit(int code) const { platform().exit(code); }
void App::restart() const {
  platform().restart();
  // g++ does not carry [[noreturn]] through a virtual call.
  std::unreachable();
}

void App::handle_invoke(Invoke invoke) const {
  if (invoke.command.starts_with("plugin:")) {
    // Checked on the raw command name before parsing, so an ungranted command is rejected even
    // when malformed.
    if (!command_permitted(context().permissions, invoke.command, invoke.window_label,
                           invoke.local_origin)) {
      invoke.reply.reject(invoke.command + " not allowed by the app's permissions");
      return;
    }
    // An empty outer value means no event command matched, rejected as unknown; an inner error
    // carries the parse failure.
    auto parsed = parse_event_command(invoke);
    if (!parsed) {
      invoke.reply.reject(unknown_command_error(invoke.command));
      return;
    }
    if (!*parsed) {
      invoke.reply.reject(parsed->error());
      return;
    }
    const EventCommand& command = **parsed;
    switch (command.kind) {
      case EventCommand::Kind::listen: {
        std::uint64_t id;
        std::vector<std::function<void(const App&)>> subscribed;
        {
          std::lock_guard lock(core_->mutex);
          // Checked before the new subscription is added: after forget_listeners("main"), the next
          // listen from "main" collects every hook for "main" and that event.
          if (!core_->listeners.has(invoke.window_label, command.event))
            for (const auto& hook : core_->first_listener_hooks)
              if (hook.label == invoke.window_label && hook.event == command.event) subscribed.push_back(hook.subscribed);
          id = core_->listeners.listen(invoke.window_label, command.event);
        }
        // The reply goes first and the hooks run unlocked on this thread once the subscription
        // stands, so an event they emit reaches the page.
        invoke.reply.resolve(std::to_string(id));
        for (const auto& hook : subscribed) hook(*this);
        return;
      }
      case EventCommand::Kind::unlisten: {
        std::lock_guard lock(core_->mutex);
        core_->listeners.unlisten(invoke.window_label, command.event_id);
        break;
      }
      // Without a target label every window listening to the event receives it; a target label
      // narrows that to its windows.
      case EventCommand::Kind::emit:
      case EventCommand::Kind::emit_to: {
        std::vector<std::shared_ptr<Window>> targets;
        {
          std::lock_guard lock(core_->mutex);
          for (const auto& window : core_->windows)
            if ((!command.target_label || window->label() == *command.target_label) &&
                core_->listeners.has(window->label(), command.event))
              targets.push_back(window);
        }
        std::string script = event_delivery_script(command.event, command.payload_json);
        for (const auto& target : targets)
          run_on_main_thread([target, script] { target->evaluate_script(script); });
        break;
      }
    }
    invoke.reply.resolve_null();
    return;
  }
  // True means the handler took the command and its reply; false, or no handler, rejects it as
  // unknown.
  if (core_->handler && core_->handler(*this, invoke)) return;
  invoke.reply.reject(unknown_command_error(invoke.command));
}

// before_windows runs before any window exists; windows with create set are made in order and the
// first failure returns at once, leaving earlier windows registered.
Result<void> App::launch_for_test() const {
  mark_start_step("event loop ready");
  if (core_->before_windows) core_->before_windows(*this);
  for (const auto& config : context().windows) {
    if (!config.create) continue;
    auto window = platform().create_window(*this, config);
    if (!window) return fail(window.error());
    std::lock_guard lock(core_->mutex);
    core_->windows.push_back(*window);
  }
  mark_start_step("windows created");
  if (core_->setup) return core_->setup(*this);
  return {};
}

void App::launch() const {
  Result<void> outcome;
  // outcome is filled by reference inside the call and read after it.
  run_or_end_process([&] { outcome = launch_for_test(); });
  if (!outcome) end_process_on_fatal_error("Failed to setup app: " + outcome.error());
}

int App::run() const {
  // The callback holds its own App copy, keeping the core alive independently of this handle.
  App app = *this;
  return platform().run(*this, [app] { app.launch(); });
}

AppBuilder::AppBuilder(std::shared_ptr<Platform> platform)
    : core_(std::make_shared<detail::AppCore>()) {
  core_->platform = std::move(platform);
}

AppBuilder::~AppBuilder() = default;

// A repeated interface type still appends the plugin, so build initialises it, while the map keeps
// the first pointer.
AppBuilder& AppBuilder::add_plugin(const std::type_info& type, std::shared_ptr<Plugin> plugin,
                                   void* as_interface) {
  core_->plugins.push_back(std::move(plugin));
  core_->plugin_interfaces.emplace(type, as_interface);
  return *this;
}

AppBuilder& AppBuilder::add_state(const std::type_info& type, std::shared_ptr<void> value) {
  core_->states.emplace(type, std::move(value));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::before_windows(LaunchHook hook) {
  core_->before_windows = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

// The context is stored before any plugin starts so initialize can read it; the first failure
// stops later plugins and is prefixed with the plugin's name.
Result<App> AppBuilder::build(AppContext context) {
  core_->context = std::move(context);
  App app(core_);
  for (const auto& plugin : core_->plugins) {
    auto ready = plugin->initialize(app);
    if (!ready) return fail(std::string(plugin->name()) + ": " + ready.error());
  }
  return app;
}

}  // namespace shell
