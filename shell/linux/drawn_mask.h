#pragma once

#include <cairo.h>

#include <vector>

#include "shell/core/geometry.h"

namespace shell::gtk {

// Clears everything that `cr` holds outside the rounded rectangles (logical pixels), their edges
// anti-aliased: what a window on a compositor shows of an opaque page is then only what the page
// draws there.
void keep_only_drawn_areas(cairo_t* cr, const std::vector<RoundedRect>& areas);

}  // namespace shell::gtk
