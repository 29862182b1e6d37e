#include "src/panel/panel_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "shell/core/plugins.h"
#include "shell/core/tray.h"

namespace quorvel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrayId = "quorvel";
constexpr auto kHideDelay = 250ms;
constexpr auto kReopenGuard = 300ms;
constexpr double kGapPoints = 0;
constexpr double kMinWidth = 320, kMaxWidth = 800;
constexpr double kMinHeight = 120, kMaxHeight = 1200;
constexpr std::int64_t kPanelLevel = 25;
constexpr std::uint64_t kPanelCollectionBehavior = 257;  // all spaces + full-screen auxiliary
constexpr std::uint64_t kNonactivatingPanelBit = 128;

// Rounded half away from zero, then saturated (NaN reads 0).
std::int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t to_u32(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Positions use 32-bit signed pixels; the sums are taken wider and saturated, so that an
// extreme monitor layout cannot wrap around.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A value below the range becomes the minimum, above it the maximum; NaN passes unchanged.
double limit(double value, double minimum, double maximum) {
  if (value < minimum) return minimum;
  if (value > maximum) return maximum;
  return value;
}

std::optional<shell::PhysicalRect> tray_rect_in_pixels(const shell::App& app, double scale) {
  std::shared_ptr<shell::TrayIcon> tray = app.tray_by_id(kTrayId);
  if (!tray) return std::nullopt;
  auto reported = tray->rect();
  if (!reported || !*reported) return std::nullopt;
  const shell::ReportedRect& rect = **reported;
  double factor = rect.logical ? scale : 1.0;
  return shell::PhysicalRect{to_i32(rect.x * factor), to_i32(rect.y * factor), to_u32(rect.width * factor),
                             to_u32(rect.height * factor)};
}

}  // namespace

shell::Result<void> setup_panel(const shell::App& app) {
  app.manage(std::make_shared<PanelState>());
  std::shared_ptr<shell::Window> window = app.window(kPanelLabel);
  if (!window) throw shell::ProgrammingError("the panel window is declared in the generated configuration");
  auto converted = convert_to_panel(app, *window);
  if (!converted) return shell::fail(converted.error());
  QuorvelPanel& panel = **converted;
  panel.set_level(kPanelLevel);
  panel.set_collection_behavior(kPanelCollectionBehavior);
  (void)panel.add_style_mask(kNonactivatingPanelBit);
  panel.set_transparent(true);
  panel.set_has_shadow(false);
  // The delegate; AppKit does not keep it, the panel object does.
  if (!app.is_main_thread()) throw shell::ProgrammingError("Must be on main thread");
  objc::Strong events = create_panel_events(app);
  set_panel_event_handler(events.get(), PanelEvent::did_resign_key,
                          [app](objc::Id) { on_panel_resign_key(app); });
  panel.set_delegate(events);
  return {};
}

void show_panel_on_main_thread(const shell::App& app) {
  (void)app.run_on_main_thread([app] { show_panel(app); });
}

void toggle_panel_on_main_thread(const shell::App& app) {
  (void)app.run_on_main_thread([app] { toggle_panel(app); });
}

void hide_panel_on_main_thread(const shell::App& app) {
  (void)app.run_on_main_thread([app] { hide_panel_window(app); });
}

void show_panel(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  std::shared_ptr<shell::Window> window = app.window(kPanelLabel);
  if (!window) return;
  (void)position_panel_under_tray(app, *window);
  objc::Strong content = panel->content_view();
  // Keyboard input goes straight to the page.
  if (objc::Strong web_view = find_web_view(content.get(), 0)) panel->make_first_responder(web_view.get());
  panel->order_front_regardless();
  panel->make_key_window();
  (void)emit_to_panel(app, "panel-shown");
}

objc::Strong find_web_view(objc::Id view, int depth) {
  objc::Class* web_view_class = objc::get_class("WKWebView");
  if (web_view_class && objc::msg<bool>(view, "isKindOfClass:", web_view_class)) return objc::Strong::retain(view);
  if (depth > 3) return objc::Strong();
  for (const objc::Strong& subview : objc::msg<std::vector<objc::Strong>>(view, "subviews"))
    if (objc::Strong found = find_web_view(subview.get(), depth + 1)) return found;
  return objc::Strong();
}

void hide_panel_window(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  if (!panel->is_visible()) return;
  panel->hide();
  shell::Instant now = app.runtime().now();
  {
    auto hidden_at = app.state<PanelState>().hidden_at.lock();
    *hidden_at = now;
  }
  (void)emit_to_panel(app, "panel-hidden");
}

asio::awaitable<void> hide_panel_later(shell::App app) {
  co_await app.runtime().sleep(kHideDelay);
  hide_panel_on_main_thread(app);
}

void on_panel_resign_key(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  if (!panel->is_visible()) return;
  (void)emit_to_panel(app, "panel-closing");
  app.runtime().spawn(hide_panel_later(app));
}

void toggle_panel(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  if (panel->is_visible()) {
    hide_panel_window(app);
    return;
  }
  std::optional<shell::Instant> hidden_at = *app.state<PanelState>().hidden_at.lock();
  if (hidden_at) {
    shell::Duration elapsed = std::max(shell::Duration::zero(), app.runtime().now() - *hidden_at);
    if (elapsed < kReopenGuard) return;
  }
  show_panel(app);
}

shell::Result<void> position_panel_under_tray(const shell::App& app, shell::Window& window) {
  auto current = window.current_monitor();
  if (!current) return shell::fail(current.error());
  std::optional<shell::Monitor> monitor = std::move(*current);
  auto size = window.outer_size();
  if (!size) return shell::fail(size.error());
  const std::int64_t panel_width = size->width;
  double scale = monitor ? monitor->scale_factor : 1.0;
  std::optional<shell::PhysicalRect> rect = tray_rect_in_pixels(app, scale);
  if (rect) {
    auto at_item = window.monitor_from_point(rect->x, rect->y);
    if (!at_item) return shell::fail(at_item.error());
    if (*at_item) monitor = std::move(*at_item);
  }
  if (!monitor) return {};
  const shell::PhysicalRect& work_area = monitor->work_area;
  const std::int64_t gap = to_i32(kGapPoints * monitor->scale_factor);
  const std::int64_t max_x = std::max<std::int64_t>(work_area.x, std::int64_t{work_area.x} + work_area.width - panel_width);
  std::int64_t x, y;
  if (rect) {
    x = std::int64_t{rect->x} + rect->width / 2 - panel_width / 2;
    if (x < work_area.x) x = work_area.x;
    if (x > max_x) x = max_x;
    y = std::max<std::int64_t>(work_area.y, std::int64_t{rect->y} + rect->height) + gap;
  } else {
    x = max_x;
    y = std::int64_t{work_area.y} + gap;
  }
  return window.set_position({saturate(x), saturate(y)});
}

void apply_panel_size(const shell::App& app, double width, double height) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  panel->set_content_size(limit(width, kMinWidth, kMaxWidth), limit(height, kMinHeight, kMaxHeight));
  if (std::shared_ptr<shell::Window> window = app.window(kPanelLabel)) (void)position_panel_under_tray(app, *window);
}

shell::Result<void> emit_to_panel(const shell::App& app, std::string_view event) {
  return app.emit_to(kPanelLabel, event);
}

std::shared_ptr<QuorvelPanel> get_panel(const shell::App& app) {
  return std::dynamic_pointer_cast<QuorvelPanel>(app.plugin<shell::NativePanelManager>().get(kPanelLabel));
}

void on_second_instance(const shell::App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  show_panel_on_main_thread(app);
}

}  // namespace quorvel
