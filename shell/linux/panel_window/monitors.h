#pragma once

#include <string>

#include "shell/core/geometry.h"

namespace shell::gtk {

// A rectangle in GDK's units: logical pixels (device pixels divided by the scale factor).
struct LogicalRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The shell reports monitors in physical pixels; GDK 3 reports them in logical ones.
Monitor physical_monitor(std::string name, LogicalRect geometry, LogicalRect work_area, int scale);
bool monitor_contains(const Monitor& monitor, double x, double y);
// A physical coordinate as GDK wants it (rounded toward minus infinity, so that a point on a
// monitor's edge stays on that monitor).
int logical_coordinate(std::int32_t physical, int scale);

}  // namespace shell::gtk
