/*
 * Builds a cairo region for a list of rounded rectangles by adding, for each rectangle, one
 * pixel-high strip per row, shortened at top and bottom rows by the corner arc's inset; rectangles
 * that round to zero or negative size add nothing.
 */
#include "shell/linux/window_shape.h"

#include <algorithm>
#include <cmath>

namespace shell::gtk {

namespace {

// Whole pixels, within what X can address (16 bits).
int pixel(double value) {
  constexpr double limit = 1 << 15;
  return static_cast<int>(std::lround(std::clamp(value, -limit, limit)));
}

void add_rounded(cairo_region_t* region, const RoundedRect& area) {
  int left = pixel(area.x), top = pixel(area.y);
  int right = pixel(area.x + area.width), bottom = pixel(area.y + area.height);
  if (right <= left || bottom <= top) return;
  int width = right - left, height = bottom - top;
  // The radius is capped at half the shorter side, so a 10×4 area with radius 5 is drawn with
  // radius 2.
  double radius = std::clamp(area.radius, 0.0, std::min(width, height) / 2.0);
  int corner_rows = static_cast<int>(std::ceil(radius));
  for (int row = 0; row < height; ++row) {
    // Distance of the row's centre from the nearer horizontal edge.
    double from_edge = std::min(row, height - 1 - row) + 0.5;
    int inset = 0;
    if (row < corner_rows || row >= height - corner_rows) {
      double up = radius - from_edge;
      // Inset where the arc crosses the row centre: with radius 4, the top row has up = 3.5,
      // sqrt(16 − 12.25) ≈ 1.94, and ceil(4 − 1.94 − 0.5) = 2.
      inset = up > 0 ? static_cast<int>(std::ceil(radius - std::sqrt(radius * radius - up * up) - 0.5)) : 0;
    }
    if (2 * inset >= width) continue;
    cairo_rectangle_int_t line{left + inset, top + row, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &line);
  }
}

}  // namespace

cairo_region_t* rounded_region(const std::vector<RoundedRect>& areas) {
  cairo_region_t* region = cairo_region_create();
  for (const RoundedRect& area : areas) add_rounded(region, area);
  return region;
}

}  // namespace shell::gtk
