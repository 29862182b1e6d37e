#include "shell/core/drawn_shape.h"

#include <algorithm>
#include <cmath>

namespace shell {

namespace {

// An area's edges in whole pixels; they may lie far outside the window (or be infinite when a
// coordinate plus a length overflows), which is why they stay doubles until cut.
struct Edges {
  double left, top, right, bottom;
};

// How far the arc of a corner of `radius` lies inside the area's side on the row whose centre
// is `from_edge` away from the nearer horizontal edge (the radius minus the half chord at that
// height), rounded as the pixel centres fall.
double corner_inset(double radius, double from_edge) {
  if (from_edge >= radius) return 0;
  // radius² - (radius - from_edge)², factored so that no square of a large radius overflows.
  double half_chord = std::sqrt(from_edge) * std::sqrt(radius + (radius - from_edge));
  return std::max(0.0, std::ceil(radius - half_chord - 0.5));
}

void add_area(std::vector<PixelRect>& pixels, const Edges& area, double radius, int width, int height) {
  const double left = std::max(area.left, 0.0), right = std::min(area.right, static_cast<double>(width));
  const double top = std::max(area.top, 0.0), bottom = std::min(area.bottom, static_cast<double>(height));
  if (right <= left || bottom <= top) return;
  auto add_row_span = [&](double row, double rows, double inset) {
    double from = std::max(area.left + inset, left), to = std::min(area.right - inset, right);
    if (!(to > from)) return;
    PixelRect span{static_cast<int>(from), static_cast<int>(row), static_cast<int>(to - from), static_cast<int>(rows)};
    // Rows of one span in a row (the arc's steep part, a corner cut off by the window) are one.
    PixelRect* last = pixels.empty() ? nullptr : &pixels.back();
    if (last && last->x == span.x && last->width == span.width && last->y + last->height == span.y)
      last->height += span.height;
    else
      pixels.push_back(span);
  };
  // Rows of the corners: the first and the last ceil(radius) rows of the area; the rows between
  // are its straight middle. Only rows inside the window are looked at.
  const double corner_rows = std::ceil(radius);
  const double middle_top = area.top + corner_rows, middle_bottom = area.bottom - corner_rows;
  auto each_corner_row = [&](double from, double to) {
    for (double row = std::max(from, top), end = std::min(to, bottom); row < end; ++row) {
      double from_edge = std::min(row - area.top, area.bottom - 1 - row) + 0.5;
      add_row_span(row, 1, corner_inset(radius, from_edge));
    }
  };
  each_corner_row(area.top, std::min(middle_top, area.bottom));
  double middle_from = std::max(middle_top, top), middle_to = std::min(middle_bottom, bottom);
  if (middle_to > middle_from) add_row_span(middle_from, middle_to - middle_from, 0);
  each_corner_row(std::max(middle_bottom, middle_top), area.bottom);
}

}  // namespace

std::vector<RoundedRect> placed_areas(const DrawnAreas& drawn, int height) {
  std::vector<RoundedRect> placed;
  const double shift = drawn.from == DrawnAreas::Edge::bottom ? height : 0;
  for (const RoundedRect& area : drawn.areas) {
    if (!std::isfinite(area.x) || !std::isfinite(area.y) || !std::isfinite(area.width) ||
        !std::isfinite(area.height) || !std::isfinite(area.radius))
      continue;
    const double left = std::round(area.x), top = std::round(area.y + shift);
    const double right = std::round(area.x + area.width), bottom = std::round(area.y + shift + area.height);
    if (!(right > left) || !(bottom > top)) continue;
    const double radius = std::clamp(area.radius, 0.0, std::min(right - left, bottom - top) / 2);
    placed.push_back({left, top, right - left, bottom - top, radius});
  }
  return placed;
}

std::vector<PixelRect> drawn_pixels(const DrawnAreas& drawn, int width, int height) {
  std::vector<PixelRect> pixels;
  if (width <= 0 || height <= 0) return pixels;
  for (const RoundedRect& area : placed_areas(drawn, height))
    add_area(pixels, {area.x, area.y, area.x + area.width, area.y + area.height}, area.radius, width, height);
  return pixels;
}

}  // namespace shell
