#include "shell/linux/panel_window/drawn_mask.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/core/drawn_shape.h"

namespace shell::gtk {

namespace {

// Cairo keeps coordinates in 24.8 fixed point; an area beyond this reach (the page may send any
// number) is filled as its whole pixels instead of as a path.
constexpr double kPathReach = 1 << 20;

bool within_path_reach(const RoundedRect& area) {
  return std::abs(area.x) < kPathReach && std::abs(area.y) < kPathReach && area.width < kPathReach &&
         area.height < kPathReach;
}

void add_rounded_path(cairo_t* cr, const RoundedRect& area) {
  const double radius = area.radius;
  const double left = area.x, top = area.y, right = area.x + area.width, bottom = area.y + area.height;
  constexpr double quarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, top + radius, radius, -quarter, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, quarter);
  cairo_arc(cr, left + radius, bottom - radius, radius, quarter, 2 * quarter);
  cairo_arc(cr, left + radius, top + radius, radius, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

}  // namespace

void keep_only_drawn_areas(cairo_t* cr, const DrawnAreas& drawn, int width, int height) {
  cairo_save(cr);
  // The union of the areas as coverage; overlapping ones (a list over the card) count once.
  cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  for (const RoundedRect& area : placed_areas(drawn, height)) {
    if (within_path_reach(area)) {
      add_rounded_path(cr, area);
    } else {
      for (const PixelRect& r : drawn_pixels(DrawnAreas{{area}, DrawnAreas::Edge::top}, width, height))
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_fill(cr);
  }
  cairo_pattern_t* coverage = cairo_pop_group(cr);
  // Each pixel keeps its share inside the areas; outside them (also beyond the mask's extent)
  // nothing is left.
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
  cairo_set_source(cr, coverage);
  cairo_paint(cr);
  cairo_pattern_destroy(coverage);
  cairo_restore(cr);
}

}  // namespace shell::gtk
