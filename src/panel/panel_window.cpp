#include "src/panel/panel_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "shell/core/plugins.h"
#include "shell/core/tray.h"
#include "src/shared/status_item.h"

namespace quorvel {

namespace {

using namespace std::chrono_literals;

constexpr auto kHideDelay = 250ms;
constexpr auto kReopenGuard = 300ms;
constexpr double kGapPoints = 0;
// A desktop panel is rarely thicker than this; an item this close to an edge is on a bar there.
constexpr double kEdgeBandPoints = 64;
constexpr double kMinWidth = 320, kMaxWidth = 800;
constexpr double kMinHeight = 120, kMaxHeight = 1200;
constexpr std::int64_t kPanelLevel = 25;
constexpr std::uint64_t kPanelCollectionBehavior = 257;  // all spaces + full-screen auxiliary
constexpr std::uint64_t kNonactivatingPanelBit = 128;

using Edge = PanelEdge;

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
  std::shared_ptr<shell::TrayIcon> tray = get_tray_icon(app);
  if (!tray) return std::nullopt;
  auto reported = tray->rect();
  if (!reported || !*reported) return std::nullopt;
  const shell::ReportedRect& rect = **reported;
  double factor = rect.logical ? scale : 1.0;
  return shell::PhysicalRect{to_i32(rect.x * factor), to_i32(rect.y * factor), to_u32(rect.width * factor),
                             to_u32(rect.height * factor)};
}

struct Span {
  std::int64_t left, top, right, bottom;  // right and bottom exclusive
};

Span span_of(const shell::PhysicalRect& rect) {
  return {rect.x, rect.y, std::int64_t{rect.x} + rect.width, std::int64_t{rect.y} + rect.height};
}

// The edge of the screen that the status item sits on. A desktop panel that reserves its room
// has the item outside the work area. One that does not (or a screen without a window manager,
// whose work area is the whole monitor) has it within `band` of its edge; in a corner, within
// the band of two edges, the bar along the top or bottom is the likelier one. Elsewhere the
// nearest edge counts.
Edge item_edge(const Span& item, const Span& area, std::int64_t band) {
  std::int64_t x = (item.left + item.right) / 2, y = (item.top + item.bottom) / 2;
  if (y < area.top) return Edge::top;
  if (y >= area.bottom) return Edge::bottom;
  if (x < area.left) return Edge::left;
  if (x >= area.right) return Edge::right;
  std::int64_t to_top = y - area.top, to_bottom = area.bottom - 1 - y;
  std::int64_t to_left = x - area.left, to_right = area.right - 1 - x;
  std::int64_t vertical = std::min(to_top, to_bottom), horizontal = std::min(to_left, to_right);
  bool beside = vertical >= band && (horizontal < band || horizontal < vertical);
  if (beside) return to_left <= to_right ? Edge::left : Edge::right;
  return to_top <= to_bottom ? Edge::top : Edge::bottom;
}

// "panel-shown" tells the page which edge of the screen holds the status item.
std::string shown_payload(Edge edge) {
  static constexpr const char* kNames[] = {"top", "bottom", "left", "right"};
  return nlohmann::json{{"edge", kNames[static_cast<int>(edge)]}}.dump();
}

// Within [low, high], and at `low` when the range is empty (a panel larger than the area).
std::int64_t keep_within(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(value, high));
}

}  // namespace

PanelPlacement place_panel(const shell::PhysicalRect& work_area, const std::optional<shell::PhysicalRect>& item,
                           shell::PhysicalSize panel, std::int64_t gap, std::int64_t edge_band) {
  const Span area = span_of(work_area);
  const std::int64_t width = panel.width, height = panel.height;
  const std::int64_t max_x = std::max(area.left, area.right - width);
  const std::int64_t max_y = std::max(area.top, area.bottom - height);
  if (!item) return {{saturate(max_x), saturate(area.top + gap)}, Edge::top};
  const Span at = span_of(*item);
  // Centred on the item along the edge, each half truncated toward zero.
  const std::int64_t centred_x = at.left + std::int64_t{item->width} / 2 - width / 2;
  const std::int64_t centred_y = at.top + std::int64_t{item->height} / 2 - height / 2;
  std::int64_t x = 0, y = 0;
  const Edge edge = item_edge(at, area, edge_band);
  switch (edge) {
    case Edge::top:
      x = centred_x;
      y = std::max(area.top, at.bottom) + gap;
      break;
    case Edge::bottom:
      x = centred_x;
      y = std::min(area.bottom, at.top) - gap - height;
      break;
    case Edge::left:
      x = std::max(area.left, at.right) + gap;
      y = centred_y;
      break;
    case Edge::right:
      x = std::min(area.right, at.left) - gap - width;
      y = centred_y;
      break;
  }
  return {{saturate(keep_within(x, area.left, max_x)), saturate(keep_within(y, area.top, max_y))}, edge};
}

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
  // A close request hides the panel the way every other hide does.
  set_panel_event_handler(events.get(), PanelEvent::should_close, [app](objc::Id) { hide_panel_window(app); });
  panel.set_delegate(events);
  app.on_first_listener(std::string(kPanelLabel), "panel-shown", on_page_listening_for_shows);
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
  auto placed = position_panel_under_tray(app, *window);
  objc::Strong content = panel->content_view();
  // Keyboard input goes straight to the page.
  if (objc::Strong web_view = find_web_view(content.get(), 0)) panel->make_first_responder(web_view.get());
  panel->order_front_regardless();
  panel->make_key_window();
  const Edge edge = placed ? *placed : Edge::top;
  {
    auto moments = app.state<PanelState>().moments.lock();
    ++moments->shows;
    moments->shown_edge = edge;
  }
  // The page lays its card out against the item's side of the window.
  (void)emit_to_panel(app, "panel-shown", shown_payload(edge));
}

void on_page_listening_for_shows(const shell::App& app) {
  (void)app.run_on_main_thread([app] {
    std::shared_ptr<QuorvelPanel> panel = get_panel(app);
    if (!panel || !panel->is_visible()) return;
    const Edge edge = app.state<PanelState>().moments.lock()->shown_edge;
    (void)emit_to_panel(app, "panel-shown", shown_payload(edge));
  });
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
  app.state<PanelState>().moments.lock()->hidden_at = now;
  (void)emit_to_panel(app, "panel-hidden");
}

asio::awaitable<void> hide_panel_later(shell::App app, std::uint64_t shows) {
  co_await app.runtime().sleep(kHideDelay);
  // Checked on the main thread, where shows happen: a panel shown again since it lost key
  // status (a double click, a second launch) stays.
  (void)app.run_on_main_thread([app, shows] {
    if (app.state<PanelState>().moments.lock()->shows == shows) hide_panel_window(app);
  });
}

void on_panel_resign_key(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  if (!panel->is_visible()) return;
  (void)emit_to_panel(app, "panel-closing");
  std::uint64_t shows = app.state<PanelState>().moments.lock()->shows;
  app.runtime().spawn(hide_panel_later(app, shows));
}

void toggle_panel(const shell::App& app) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  shell::Instant now = app.runtime().now();
  PanelMoments moments = *app.state<PanelState>().moments.lock();
  auto within_guard = [&](const std::optional<shell::Instant>& since) {
    return since && std::max(shell::Duration::zero(), now - *since) < kReopenGuard;
  };
  if (panel->is_visible()) {
    // Hosts send each click of a double click as its own activation: the second one, and the
    // press that came with it, are part of the gesture that opened the panel.
    if (within_guard(moments.toggled_open_at)) show_panel(app);
    else hide_panel_window(app);
    return;
  }
  // A panel hidden since (a hide, a close request, a press outside it) stays hidden, however
  // soon after its opening the toggle comes.
  if (within_guard(moments.hidden_at)) return;
  app.state<PanelState>().moments.lock()->toggled_open_at = now;
  show_panel(app);
}

shell::Result<PanelEdge> position_panel_under_tray(const shell::App& app, shell::Window& window) {
  auto current = window.current_monitor();
  if (!current) return shell::fail(current.error());
  std::optional<shell::Monitor> monitor = std::move(*current);
  auto size = window.outer_size();
  if (!size) return shell::fail(size.error());
  double scale = monitor ? monitor->scale_factor : 1.0;
  std::optional<shell::PhysicalRect> rect = tray_rect_in_pixels(app, scale);
  if (rect) {
    auto at_item = window.monitor_from_point(rect->x, rect->y);
    if (!at_item) return shell::fail(at_item.error());
    if (*at_item) monitor = std::move(*at_item);
  }
  if (!monitor) return Edge::top;
  const std::int64_t gap = to_i32(kGapPoints * monitor->scale_factor);
  const std::int64_t band = to_i32(kEdgeBandPoints * monitor->scale_factor);
  PanelPlacement placement = place_panel(monitor->work_area, rect, *size, gap, band);
  if (auto moved = window.set_position(placement.at); !moved) return shell::fail(moved.error());
  return placement.edge;
}

void apply_panel_size(const shell::App& app, double width, double height,
                      const std::optional<shell::DrawnAreas>& drawn) {
  std::shared_ptr<QuorvelPanel> panel = get_panel(app);
  if (!panel) return;
  panel->set_content_size(limit(width, kMinWidth, kMaxWidth), limit(height, kMinHeight, kMaxHeight));
  std::shared_ptr<shell::Window> window = app.window(kPanelLabel);
  if (!window) return;
  if (drawn) window->set_drawn_areas(*drawn);
  (void)position_panel_under_tray(app, *window);
}

shell::Result<void> emit_to_panel(const shell::App& app, std::string_view event, std::string_view payload_json) {
  return app.emit_to(kPanelLabel, event, payload_json);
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
