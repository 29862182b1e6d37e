#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// What a page draws: rounded rectangles in logical points, x from the window's left edge and y
// from its top edge, or from its bottom edge (negative: above it), which then stands for the
// window's real height, whatever height was asked for.
struct DrawnAreas {
  enum class Edge { top, bottom };
  std::vector<RoundedRect> areas;
  Edge from = Edge::top;
  bool operator==(const DrawnAreas&) const = default;
};

// A rectangle of whole pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A rectangle as a facility reports it: in logical points or in physical pixels.
struct ReportedRect {
  bool logical = false;
  double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace shell
