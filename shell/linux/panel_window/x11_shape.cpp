#include "shell/linux/panel_window/x11_shape.h"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace shell::gtk {

// How many rectangles one shape request can carry to this X server: the request's header and a
// big request's length word aside, two 4-byte units each.
int rectangles_per_request(GdkDisplay* display) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  long units = XExtendedMaxRequestSize(x);
  if (units == 0) units = XMaxRequestSize(x);
  return static_cast<int>(std::clamp((units - 5) / 2, 0L, static_cast<long>(std::numeric_limits<int>::max())));
}

// Null: no shape. Logical pixels, as GDK's regions are; the region lies inside the window, and
// X's 16-bit fields hold any window's pixels.
void set_bounding_shape(GtkWidget* widget, const cairo_region_t* region) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  int scale = std::max(gdk_window_get_scale_factor(native), 1);
  if (!region) {
    XShapeCombineMask(display, GDK_WINDOW_XID(native), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  auto to_x = [scale](int logical) {
    long pixels = static_cast<long>(logical) * scale;
    return std::clamp<long>(pixels, std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
  };
  std::vector<XRectangle> rectangles;
  for (int i = 0, count = cairo_region_num_rectangles(region); i < count; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rectangles.push_back({static_cast<short>(to_x(r.x)), static_cast<short>(to_x(r.y)),
                          static_cast<unsigned short>(std::max(to_x(r.width), 0L)),
                          static_cast<unsigned short>(std::max(to_x(r.height), 0L))});
  }
  XShapeCombineRectangles(display, GDK_WINDOW_XID(native), ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

// A reparenting window manager that does not carry a client's input shape over to its frame
// (openbox) leaves the frame taking the clicks that the shape lets through. The frame windows
// that are just the window (no decorations) get the window's input shape as well.
void carry_input_shape_to_frame(GtkWidget* widget, bool shaped) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native) || !gtk_widget_get_mapped(widget)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const ::Window window = GDK_WINDOW_XID(native);
  GdkDisplay* owner = gdk_window_get_display(native);
  gdk_x11_display_error_trap_push(owner);
  XWindowAttributes own;
  ::Window at = window, root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XGetWindowAttributes(display, window, &own)) {
    while (XQueryTree(display, at, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      XWindowAttributes frame;
      if (!parent || parent == root || !XGetWindowAttributes(display, parent, &frame) || frame.width != own.width ||
          frame.height != own.height)
        break;
      if (shaped) XShapeCombineShape(display, parent, ShapeInput, 0, 0, window, ShapeInput, ShapeSet);
      else XShapeCombineMask(display, parent, ShapeInput, 0, 0, None, ShapeSet);
      at = parent;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(owner);
}

}  // namespace shell::gtk
