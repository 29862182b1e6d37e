#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/platform.h"
#include "shell/testing/manual_runtime.h"
#include "shell/testing/test_native.h"

namespace shell::testing {

class TestWindow final : public Window {
 public:
  explicit TestWindow(WindowConfig config) : config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  Result<std::optional<Monitor>> current_monitor() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<void> set_position(PhysicalPosition position) override;
  void set_drawn_areas(DrawnAreas areas) override { drawn = std::move(areas); }
  Result<objc::Id> native_window() override;
  void evaluate_script(std::string script) override;

  // Scriptable by tests.
  std::optional<Monitor> monitor;
  std::vector<Monitor> monitors;  // for monitor_from_point
  PhysicalSize size{960, 640};
  std::optional<PhysicalPosition> position;
  std::optional<DrawnAreas> drawn;  // none: never told
  std::optional<std::string> fail_queries;  // every query answers this error
  std::vector<std::string> scripts;
  // The native side, made on first use; its content size keeps `size` in step.
  TestNativeWindowTree& native();
  std::optional<std::string> fail_native_window;  // native_window answers this error
  bool nil_native_window = false;                 // native_window answers nil

 private:
  WindowConfig config_;
  std::unique_ptr<TestNativeWindowTree> native_;
};

class TestTray final : public TrayIcon {
 public:
  explicit TestTray(TrayIconConfig config)
      : config_(std::move(config)), menu_(config_.menu), title_(config_.title), tooltip_{config_.tooltip, {}} {}
  const std::string& id() const override { return config_.id; }
  Result<void> set_menu(Menu menu) override;
  Result<void> set_title(std::optional<std::string> title) override;
  Result<void> set_tooltip(TrayTooltip tooltip) override;
  Result<std::optional<ReportedRect>> rect() override;

  const TrayIconConfig& config() const { return config_; }
  Menu menu() const;
  std::optional<std::string> title() const;
  std::vector<std::optional<std::string>> title_history() const;
  TrayTooltip tooltip() const;
  std::vector<TrayTooltip> tooltip_history() const;
  std::size_t menu_sets() const;
  // Delivers a user's action as the platform would (on the calling thread).
  void choose(const App& app, const std::string& menu_id) const;
  void icon_event(const App& app, const TrayIconEvent& event) const;

  std::optional<ReportedRect> reported_rect;
  std::optional<std::string> fail_rect;

 private:
  TrayIconConfig config_;
  mutable std::mutex mutex_;
  Menu menu_;
  std::optional<std::string> title_;
  std::vector<std::optional<std::string>> titles_;
  TrayTooltip tooltip_;
  std::vector<TrayTooltip> tooltips_;
  std::size_t menu_sets_ = 0;
};

class MemorySecretStore final : public SecretStore {
 public:
  bool available() override { return available_; }
  std::optional<std::string> find(const std::string& service, const std::string& account) override;
  Result<void> store(const std::string& service, const std::string& account, const std::string& secret) override;
  Result<void> remove(const std::string& service, const std::string& account) override;

  bool available_ = true;
  std::optional<std::string> fail_store;   // store answers this error
  std::optional<std::string> fail_remove;  // remove answers this error
  std::map<std::pair<std::string, std::string>, std::string> items;
  mutable std::mutex mutex;
};

// The in-memory backend: the test thread is the main thread and pumps it.
class TestPlatform final : public Platform {
 public:
  TestPlatform();

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> work) override;
  int run(const App& app, std::function<void()> ready) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  Runtime& runtime() override { return runtime_; }
  SecretStore& secret_store() override { return secrets; }
  Result<std::shared_ptr<Window>> create_window(const App& app, const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(const App& app, TrayIconConfig config) override;
  void set_accessory_policy() override { accessory_policy = true; }

  // Runs main-thread work and runtime handlers until neither has anything left.
  void run_until_idle();
  // Also waits, in real time, for work that other threads (HTTP) hand back.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void advance(Duration duration);

  ManualRuntime& manual() { return runtime_; }
  std::shared_ptr<TestWindow> test_window(std::string_view label) const;
  std::shared_ptr<TestTray> test_tray(std::string_view id) const;

  MemorySecretStore secrets;
  std::optional<int> exit_code;
  bool restarted = false;
  bool accessory_policy = false;
  bool loop_gone = false;  // posts fail once set
  std::optional<std::string> fail_tray;  // create_tray answers this error
  std::optional<Monitor> default_monitor = Monitor{"test", {1920, 1080}, {0, 0}, {0, 25, 1920, 1055}, 1.0};

 private:
  std::thread::id main_thread_;
  ManualRuntime runtime_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::shared_ptr<TestWindow>> windows_;
  std::vector<std::shared_ptr<TestTray>> trays_;
};

// Thrown by TestPlatform::restart so that a test can observe it.
struct RestartRequested {};

}  // namespace shell::testing
