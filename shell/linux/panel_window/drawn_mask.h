#pragma once

#include <cairo.h>

#include "shell/core/geometry.h"

namespace shell::gtk {

// Clears everything that `cr` holds outside the drawn areas in a window of `width` x `height`
// logical pixels, their edges anti-aliased: what a window on a compositor shows of an opaque
// page is then only what the page draws there.
void keep_only_drawn_areas(cairo_t* cr, const DrawnAreas& drawn, int width, int height);

}  // namespace shell::gtk
