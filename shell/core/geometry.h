#pragma once

#include <cstdint>
#include <string>

namespace shell {

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct Monitor {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalRect work_area;
  double scale_factor = 1.0;
};

// A rectangle with rounded corners, in logical points.
struct RoundedRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool operator==(const RoundedRect&) const = default;
};

// A rectangle as a facility reports it: in logical points or in physical pixels.
struct ReportedRect {
  bool logical = false;
  double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace shell
