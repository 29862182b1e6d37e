/*
 * Converts GDK's logical monitor rectangles to physical pixels and back, saturating instead of
 * overflowing. Positions are multiplied by the scale in 64 bits and clamped to the int32 range;
 * lengths are also floored at zero.
 */
#include "shell/linux/panel_window/monitors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace shell::gtk {

namespace {

std::int32_t scaled_position(int value, int scale) {
  auto product = static_cast<std::int64_t>(value) * scale;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t scaled_length(int value, int scale) {
  // A negative width becomes 0. A width of 2000000000 at scale 3 gives 6000000000, which clamps to
  // 4294967295.
  auto product = static_cast<std::int64_t>(std::max(value, 0)) * scale;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Monitor physical_monitor(std::string name, LogicalRect geometry, LogicalRect work_area, int scale) {
  // A scale of 0 or below counts as 1, so a bad report leaves sizes unscaled rather than zeroed.
  scale = std::max(scale, 1);
  Monitor monitor;
  monitor.name = std::move(name);
  monitor.position = {scaled_position(geometry.x, scale), scaled_position(geometry.y, scale)};
  monitor.size = {scaled_length(geometry.width, scale), scaled_length(geometry.height, scale)};
  monitor.work_area = {scaled_position(work_area.x, scale), scaled_position(work_area.y, scale),
                       scaled_length(work_area.width, scale), scaled_length(work_area.height, scale)};
  monitor.scale_factor = scale;
  return monitor;
}

bool monitor_contains(const Monitor& monitor, double x, double y) {
  double left = monitor.position.x, top = monitor.position.y;
  // Right and bottom edges are exclusive: for a monitor at x 1920 with width 1920, x 3840 already
  // lies outside it.
  return x >= left && y >= top && x < left + static_cast<double>(monitor.size.width) &&
         y < top + static_cast<double>(monitor.size.height);
}

int logical_coordinate(std::int32_t physical, int scale) {
  scale = std::max(scale, 1);
  // Flooring rather than truncating: -3 at scale 2 gives -2, where integer division would give -1.
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

}  // namespace shell::gtk
