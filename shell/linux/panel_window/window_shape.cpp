/*
 * Turns drawn areas into a cairo region and keeps its rectangle count under a limit by falling
 * back in steps: first the areas with their rounded corners, then the same areas with square
 * corners, then a single bounding box.
 */
#include "shell/linux/panel_window/window_shape.h"

#include <vector>

#include "shell/core/drawn_shape.h"

namespace shell::gtk {

namespace {

// In one go: a union one rectangle at a time costs the region's size at each step.
cairo_region_t* region_of(const DrawnAreas& drawn, int width, int height) {
  std::vector<cairo_rectangle_int_t> rectangles;
  for (const PixelRect& r : drawn_pixels(drawn, width, height)) rectangles.push_back({r.x, r.y, r.width, r.height});
  return cairo_region_create_rectangles(rectangles.data(), static_cast<int>(rectangles.size()));
}

}  // namespace

cairo_region_t* drawn_region(const DrawnAreas& drawn, int width, int height, int max_rectangles) {
  cairo_region_t* region = region_of(drawn, width, height);
  if (cairo_region_num_rectangles(region) <= max_rectangles) return region;
  cairo_region_destroy(region);
  DrawnAreas square = drawn;
  for (RoundedRect& area : square.areas) area.radius = 0;
  region = region_of(square, width, height);
  if (cairo_region_num_rectangles(region) <= max_rectangles) return region;
  // This is the last resort: one rectangle around the square-cornered areas, returned even when
  // max_rectangles is below 1.
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(region, &extents);
  cairo_region_destroy(region);
  return cairo_region_create_rectangle(&extents);
}

}  // namespace shell::gtk
