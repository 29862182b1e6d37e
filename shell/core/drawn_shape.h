#pragma once

#include <vector>

#include "shell/core/geometry.h"

namespace shell {

// The pixels that the drawn areas cover in a window of `width` x `height` logical pixels, as
// rectangles in the window's coordinates (they may overlap). Each area's edges are rounded to
// whole pixels and its corners cut along their arcs, a pixel belonging when its centre lies
// inside; its radius is at most half its shorter side. What lies outside the window is cut
// away before anything is built, so an area gives at most one rectangle for its straight middle
// and one per window row of its corners, whatever its numbers say.
std::vector<PixelRect> drawn_pixels(const DrawnAreas& drawn, int width, int height);

}  // namespace shell
