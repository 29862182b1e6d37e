#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/platform.h"
#include "shell/core/runtime.h"
#include "shell/linux/shared/linux_options.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;

namespace shell::gtk {

class PageContext;
class WebWindow;

// This process's environment without `names`, for a new process image (free with g_strfreev).
char** environment_without(const std::vector<std::string>& names);

// The GTK backend: the GLib main loop of a GtkApplication is the shell's main thread.
class LinuxPlatform final : public Platform {
 public:
  using TrayMaker = std::function<Result<std::shared_ptr<TrayIcon>>(const App&, TrayIconConfig)>;
  using SecondInstance = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Call on the thread that will run the loop; `args` are the process's own (argv).
  LinuxPlatform(std::vector<std::string> args, LinuxOptions options);
  ~LinuxPlatform() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> work) override;
  int run(const App& app, std::function<void()> ready) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Runtime& runtime() override { return *runtime_; }
  SecretStore& secret_store() override;
  Result<std::shared_ptr<Window>> create_window(const App& app, const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(const App& app, TrayIconConfig config) override;
  void set_accessory_policy() override;

  // The GtkApplication for the app's identifier, registered on the session bus (which makes
  // it primary or remote). Main thread.
  Result<GtkApplication*> register_application(const App& app);
  bool is_remote() const;
  // A remote instance hands its arguments and working directory to the primary and ends.
  [[noreturn]] void hand_over_to_primary();
  void on_second_instance(SecondInstance callback);

  // Runs before the process ends or restarts, on the main thread (stores flush their files).
  void add_exit_hook(std::function<void()> hook);
  void set_tray_maker(TrayMaker maker);
  void set_secret_store(std::shared_ptr<SecretStore> store);

  const LinuxOptions& options() const { return options_; }
  const std::vector<std::string>& args() const { return args_; }
  bool accessory() const { return accessory_; }
  // The one web context of the process (page scheme, automation), made on first use.
  PageContext& page_context(const App& app);
  std::vector<std::shared_ptr<WebWindow>> windows() const;

 private:
  static void on_startup(GtkApplication* application, void* self);
  static int on_command_line(GtkApplication* application, GApplicationCommandLine* command_line, void* self);
  static void on_activate(GtkApplication* application, void* self);
  void run_exit_hooks();

  const std::vector<std::string> args_;
  const LinuxOptions options_;
  const std::thread::id main_thread_;
  const std::string executable_;  // resolved at start: an update may replace the file later
  std::unique_ptr<Runtime> runtime_;

  GtkApplication* application_ = nullptr;
  bool registered_ = false;
  bool launched_ = false;
  std::function<void()> ready_;
  SecondInstance second_instance_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> loop_gone_{false};
  std::atomic<int> exit_code_{0};
  bool accessory_ = false;

  std::unique_ptr<PageContext> page_context_;
  mutable std::mutex mutex_;  // guards the lists below
  std::vector<std::function<void()>> exit_hooks_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  TrayMaker tray_maker_;
  std::shared_ptr<SecretStore> secret_store_;
};

}  // namespace shell::gtk
