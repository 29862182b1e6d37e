#pragma once

#include <cairo.h>

#include <vector>

#include "shell/core/geometry.h"

namespace shell::gtk {

// The pixels of the rounded rectangles (logical pixels, as GDK takes shapes), each corner cut
// along its arc one row at a time: a pixel belongs when its centre lies inside. The caller owns
// the region.
cairo_region_t* rounded_region(const std::vector<RoundedRect>& areas);

}  // namespace shell::gtk
