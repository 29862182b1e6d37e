#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

namespace shell::gtk {

// How many rectangles one shape request can carry to this display, which must be an X one.
int rectangles_per_request(GdkDisplay* display);
// The X window's own bounding shape, in logical pixels; null: none. Nothing outside X11.
void set_bounding_shape(GtkWidget* widget, const cairo_region_t* region);
// The window's input shape also on the window manager's frames that are just the window.
// Nothing outside X11.
void carry_input_shape_to_frame(GtkWidget* widget, bool shaped);

}  // namespace shell::gtk
