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

// The areas in the window's coordinates (those told from the bottom edge placed against
// `height`), each with its edges rounded to whole pixels (an edge whose coordinate plus length
// overflows is infinite) and a radius of at most half its shorter side; empty areas and those
// with a number that is not finite are left out.
std::vector<RoundedRect> placed_areas(const DrawnAreas& drawn, int height);

}  // namespace shell
