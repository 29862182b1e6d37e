/*
 * Supplies in-memory windows, tray icons, a secret store and a platform for tests. Each holds
 * plain fields that a test sets to shape answers or to make calls fail with a given error.
 * TestPlatform treats the thread that built it as the main thread. post only queues work, and
 * nothing runs until run, run_until_idle, run_until or advance pumps that queue together with the
 * ManualRuntime's io_context. Created windows and trays are kept so tests can look them up by
 * label or id, the first match winning.
 */
#include "shell/testing/test_platform.h"

#include <cmath>

namespace shell::testing {

Result<std::optional<Monitor>> TestWindow::current_monitor() {
  // Every query checks fail_queries first. While it is set, only that error comes back, and
  // set_position leaves position unchanged.
  if (fail_queries) return fail(*fail_queries);
  return monitor;
}

Result<PhysicalSize> TestWindow::outer_size() {
  if (fail_queries) return fail(*fail_queries);
  return size;
}

Result<std::optional<Monitor>> TestWindow::monitor_from_point(double x, double y) {
  if (fail_queries) return fail(*fail_queries);
  // Rectangles are half-open. For a monitor at 0,0 sized 1920x1080, (1919, 0) hits but (1920, 0)
  // does not. The first containing monitor wins, and a point in none gives an empty optional.
  for (const auto& m : monitors) {
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height))
      return m;
  }
  return std::optional<Monitor>();
}

Result<void> TestWindow::set_position(PhysicalPosition new_position) {
  if (fail_queries) return fail(*fail_queries);
  position = new_position;
  return {};
}

void TestWindow::evaluate_script(std::string script) { scripts.push_back(std::move(script)); }

TestNativeWindowTree& TestWindow::native() {
  if (!native_) {
    native_ = std::make_unique<TestNativeWindowTree>(make_test_native_window(config_));
    // Content size is scaled by the current monitor and rounded. Content 800x600 at scale 2 gives
    // 1600x1200; with no monitor the scale is 1.
    native_->backend->resized = [this](objc::Size content) {
      double scale = monitor ? monitor->scale_factor : 1.0;
      size = {static_cast<std::uint32_t>(std::lround(content.width * scale)),
              static_cast<std::uint32_t>(std::lround(content.height * scale))};
    };
  }
  return *native_;
}

Result<objc::Id> TestWindow::native_window() {
  if (fail_native_window) return fail(*fail_native_window);
  // fail_native_window wins over nil_native_window. The native tree is built only when both are
  // clear.
  if (nil_native_window) return objc::Id{nullptr};
  return native().window.get();
}

Result<void> TestTray::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  // Every call counts, even one setting the same menu again.
  ++menu_sets_;
  return {};
}

Result<void> TestTray::set_title(std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  // title_ keeps only the latest value, while titles_ records each call in order, nullopt
  // included.
  title_ = title;
  titles_.push_back(std::move(title));
  return {};
}

Result<void> TestTray::set_tooltip(TrayTooltip tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = tooltip;
  tooltips_.push_back(std::move(tooltip));
  return {};
}

Result<std::optional<ReportedRect>> TestTray::rect() {
  if (fail_rect) return fail(*fail_rect);
  return reported_rect;
}

Menu TestTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::optional<std::string> TestTray::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::vector<std::optional<std::string>> TestTray::title_history() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

TrayTooltip TestTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::vector<TrayTooltip> TestTray::tooltip_history() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

std::size_t TestTray::menu_sets() const {
  std::lock_guard lock(mutex_);
  return menu_sets_;
}

void TestTray::choose(const App& app, const std::string& menu_id) const {
  // The config's handler runs synchronously; with none set, nothing happens.
  if (config_.on_menu_event) config_.on_menu_event(app, menu_id);
}

void TestTray::icon_event(const App& app, const TrayIconEvent& event) const {
  if (config_.on_icon_event) config_.on_icon_event(app, event);
}

std::optional<std::string> MemorySecretStore::find(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex);
  // While unavailable every lookup misses, even for stored items. store and remove ignore
  // availability.
  if (!available_) return std::nullopt;
  auto found = items.find({service, account});
  if (found == items.end()) return std::nullopt;
  return found->second;
}

Result<void> MemorySecretStore::store(const std::string& service, const std::string& account,
                                      const std::string& secret) {
  std::lock_guard lock(mutex);
  if (fail_store) return fail(*fail_store);
  // Storing again for the same service and account replaces the secret.
  items[{service, account}] = secret;
  return {};
}

Result<void> MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex);
  if (fail_remove) return fail(*fail_remove);
  items.erase({service, account});
  return {};
}

TestPlatform::TestPlatform() : main_thread_(std::this_thread::get_id()) {}

bool TestPlatform::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Once loop_gone is set, work is refused and never runs.
  if (loop_gone) return false;
  queue_.push_back(std::move(work));
  return true;
}

int TestPlatform::run(const App& app, std::function<void()> ready) {
  (void)app;
  // ready runs directly, then the queue is drained once. run returns 0 unless exit recorded a
  // code.
  ready();
  run_until_idle();
  return exit_code.value_or(0);
}

void TestPlatform::exit(int code) { exit_code = code; }

void TestPlatform::restart() {
  restarted = true;
  // The flag is set before the throw, so a test catching RestartRequested can also check it.
  throw RestartRequested{};
}

Result<std::shared_ptr<Window>> TestPlatform::create_window(const App& app, const WindowConfig& config) {
  (void)app;
  auto window = std::make_shared<TestWindow>(config);
  // A new window starts on default_monitor, which is also its only entry for monitor_from_point.
  window->monitor = default_monitor;
  if (default_monitor) window->monitors.push_back(*default_monitor);
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

Result<std::shared_ptr<TrayIcon>> TestPlatform::create_tray(const App& app, TrayIconConfig config) {
  (void)app;
  if (fail_tray) return fail(*fail_tray);
  auto tray = std::make_shared<TestTray>(std::move(config));
  std::lock_guard lock(mutex_);
  trays_.push_back(tray);
  return tray;
}

void TestPlatform::run_until_idle() {
  while (true) {
    // The queue is swapped out under the lock and run without it. Work posted by work lands in the
    // next batch.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& work : batch) work();
    std::size_t ran = runtime_.poll();
    std::lock_guard lock(mutex_);
    // Stops only after a round where no posted work ran, no handler ran and nothing new was
    // queued, since each side can feed the other.
    if (batch.empty() && ran == 0 && queue_.empty()) return;
  }
}

bool TestPlatform::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    run_until_idle();
    if (done()) return true;
    // done is checked before the deadline, so work finishing on the last round still counts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runtime_.io().restart();
    // Blocks up to 2 ms for a handler handed back from another thread, and sleeps 1 ms if none
    // came.
    if (runtime_.io().run_one_for(std::chrono::milliseconds(2)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestPlatform::advance(Duration duration) {
  // Draining first lets tasks about to sleep register their deadlines before the clock moves.
  run_until_idle();
  runtime_.advance(duration, [this] { run_until_idle(); });
}

std::shared_ptr<TestWindow> TestPlatform::test_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (window->label() == label) return window;
  return nullptr;
}

std::shared_ptr<TestTray> TestPlatform::test_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& tray : trays_)
    if (tray->id() == id) return tray;
  return nullptr;
}

}  // namespace shell::testing
