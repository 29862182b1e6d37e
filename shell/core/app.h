#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <asio/awaitable.hpp>

#include "shell/core/context.h"
#include "shell/core/invoke.h"
#include "shell/core/platform.h"
#include "shell/core/plugins.h"
#include "shell/core/result.h"

namespace shell {

namespace detail {
struct AppCore;
std::string type_name(const std::type_info& type);
}  // namespace detail

// The application handle: cheap to clone, shared by every task and handler.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;
  Platform& platform() const;
  Runtime& runtime() const { return platform().runtime(); }

  // Managed state, one value per type. Looking up a state never managed is a programming error.
  template <class T>
  T& state() const {
    return *static_cast<T*>(find_state(typeid(T), true).get());
  }
  template <class T>
  bool has_state() const {
    return find_state(typeid(T), false) != nullptr;
  }
  // False when a value of this type is already managed (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return add_state(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  // A registered plugin by its interface type; a missing one is a programming error.
  template <class T>
  T& plugin() const {
    return *static_cast<T*>(find_plugin(typeid(T)));
  }
  template <class T>
  bool has_plugin() const {
    return has_plugin(typeid(T));
  }

  // Main thread. A post from the main thread runs at once.
  bool is_main_thread() const { return platform().is_main_thread(); }
  bool run_on_main_thread(std::function<void()> work) const;
  // Runs `work` on the main thread and waits for its result. Never hold an app lock across it.
  template <class F>
  auto run_sync(F&& work) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    if (!run_on_main_thread([task] { (*task)(); })) throw ProgrammingError("the event loop has gone");
    return result.get();
  }

  // Runs `work` on the main thread, and the awaiting task goes on there until its next wait: it
  // waits for the work as it would for run_sync, but no worker thread sleeps through it and has
  // to be woken afterwards. Never hold an app lock across it. When the event loop has gone the
  // work does not run and the task goes on on its own executor.
  asio::awaitable<void> on_main_thread(std::function<void()> work) const;

  std::shared_ptr<Window> window(std::string_view label) const;
  // Sends a named event to every listener in windows with this label; the payload is JSON text.
  Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json = "null") const;
  // The page of a window started loading anew: its old subscriptions are gone.
  void forget_listeners(std::string_view label) const;
  // Runs `subscribed` on the caller's thread each time a page of a window with this label starts
  // listening to `event` where it had no listener (a page that loaded anew), once its
  // subscription stands: an event sent from there reaches it.
  void on_first_listener(std::string label, std::string event, std::function<void(const App&)> subscribed) const;

  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconConfig config) const;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;

  void exit(int code) const;
  [[noreturn]] void restart() const;

  // One call from a page: the shell's own plugin commands under the permission set, then the
  // app's handler; a command nobody handles is rejected.
  void handle_invoke(Invoke invoke) const;

  // Creates the configured windows and runs the setup step; the backends call it once the
  // event loop is ready. A failed setup ends the process.
  void launch() const;
  // The same without ending the process, for tests.
  Result<void> launch_for_test() const;

  // Runs the event loop until the process ends.
  int run() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<void> find_state(const std::type_info& type, bool required) const;
  bool add_state(const std::type_info& type, std::shared_ptr<void> value) const;
  void* find_plugin(const std::type_info& type) const;
  bool has_plugin(const std::type_info& type) const;

  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  using SetupHook = std::function<Result<void>(const App&)>;
  // Runs at launch on the main thread, before the windows are created: for work that the setup
  // step waits for and that can run beside the windows' creation (begun there, not finished).
  using LaunchHook = std::function<void(const App&)>;
  // Returns false when the command is not the app's; the shell then rejects it.
  using InvokeHandler = std::function<bool(const App&, Invoke&)>;

  explicit AppBuilder(std::shared_ptr<Platform> platform);
  ~AppBuilder();

  template <class Interface>
  AppBuilder& plugin(std::shared_ptr<Interface> plugin) {
    static_assert(std::is_base_of_v<Plugin, Interface>);
    std::shared_ptr<Plugin> base = plugin;
    return add_plugin(typeid(Interface), std::move(base), plugin.get());
  }
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    return add_state(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& before_windows(LaunchHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);

  // Initialises the plugins in their order; the first failure fails the build.
  Result<App> build(AppContext context);

 private:
  AppBuilder& add_plugin(const std::type_info& type, std::shared_ptr<Plugin> plugin, void* as_interface);
  AppBuilder& add_state(const std::type_info& type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace shell
