#pragma once

#include <cairo.h>

#include "shell/core/geometry.h"

namespace shell::gtk {

// The pixels of the drawn areas in a window of `width` x `height` logical pixels (as GDK takes
// shapes), as one region of at most `max_rectangles` rectangles, so that it fits one X request:
// where the rounded corners would not fit, the areas' corners are square, and where even those
// would not, the region is their bounding box. The caller owns the region.
cairo_region_t* drawn_region(const DrawnAreas& drawn, int width, int height, int max_rectangles);

}  // namespace shell::gtk
