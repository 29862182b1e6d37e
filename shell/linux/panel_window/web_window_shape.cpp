// The web window's looks: the shapes that leave its margin to the windows below, its
// background, and what its own draw keeps, composited or not.
#include "shell/linux/panel_window/web_window.h"

#include <gdk/gdkx.h>

#include <limits>

#include "shell/linux/panel_window/compositing_watch.h"
#include "shell/linux/panel_window/drawn_mask.h"
#include "shell/linux/panel_window/window_shape.h"
#include "shell/linux/panel_window/x11_shape.h"

namespace shell::gtk {

void WebWindow::set_transparent(bool transparent) {
  if (!window_ || !view_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  if (transparent) {
    // The visual can change only before the window is realized; a compositor may come later.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual && !gtk_widget_get_realized(widget)) gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, transparent);
  transparent_ = transparent;
  apply_background();
}

bool WebWindow::shows_alpha() const {
  if (!window_ || !transparent_) return false;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  return rgba && gtk_widget_get_visual(widget) == rgba && compositing_ && compositing_->composited();
}

bool WebWindow::keeps_only_drawn_areas_in_draw() const { return shows_alpha() && !composites_ && drawn_.has_value(); }

// Without a compositor the X server shows a transparent pixel as black: the window is cut to
// what the page draws, and the web view paints the theme's window colour under the page, so
// that the card's rounded edge and its fade-in blend with that rather than with black. A page
// that WebKit paints without compositing gets that colour under a compositor too: its store
// never holds a translucent pixel, and the window's own draw, which starts from cleared pixels
// each time, keeps only what the page draws.
void WebWindow::apply_background() {
  if (!window_ || !view_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkRGBA background{1, 1, 1, 1};
  if (shows_alpha() && composites_) {
    background = {0, 0, 0, 0};
  } else if (transparent_) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (!gtk_style_context_lookup_color(style, "theme_bg_color", &background)) background = {1, 1, 1, 1};
    background.alpha = 1;
  }
  webkit_web_view_set_background_color(view_, &background);
}

void WebWindow::set_drawn_areas(DrawnAreas drawn) {
  drawn_ = std::move(drawn);
  apply_shape();
}

// Built for the window's size of the moment (the page's areas cut to it, those told from the
// bottom edge placed against it), and again at each new size.
void WebWindow::apply_shape() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  // What the draw keeps follows the areas.
  if (shows_alpha() && !composites_) gtk_widget_queue_draw(widget);
  // The X server's error for a shape request of ours would end the process; it is dropped.
  if (x11) gdk_x11_display_error_trap_push(display);
  if (!drawn_) {
    gtk_widget_input_shape_combine_region(widget, nullptr);
    gtk_widget_shape_combine_region(widget, nullptr);
  } else {
    shaped_size_ = shape_size();
    cairo_region_t* region = drawn_region(*drawn_, shaped_size_.width, shaped_size_.height,
                                          x11 ? rectangles_per_request(display) : std::numeric_limits<int>::max());
    gtk_widget_input_shape_combine_region(widget, region);
    set_bounding_shape(widget, transparent_ && !shows_alpha() ? region : nullptr);
    cairo_region_destroy(region);
  }
  if (x11) gdk_x11_display_error_trap_pop_ignored(display);
  carry_input_shape_to_frame(widget, drawn_.has_value());
}

// The X window's own size once there is one (a window manager has the last word on it), else
// the size GTK gives it; logical pixels.
WebWindow::PixelSize WebWindow::shape_size() const {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (GdkWindow* native = gtk_widget_get_window(widget))
    return {gdk_window_get_width(native), gdk_window_get_height(native)};
  return {gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

void WebWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->drawn_ && window->shape_size() != window->shaped_size_) window->apply_shape();
}

gboolean WebWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->keeps_only_drawn_areas_in_draw()) {
    PixelSize size = window->shape_size();
    keep_only_drawn_areas(cr, *window->drawn_, size.width, size.height);
  }
  return FALSE;
}

// The bounding shape goes to the X window itself: GDK, when it knows of one, leaves part of a
// shaped window unpainted (black). Set again on each realization.
void WebWindow::on_realize(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->apply_shape(); }

// A window manager puts the window into a new frame at each show.
gboolean WebWindow::on_map_event(GtkWidget* widget, GdkEvent*, gpointer self) {
  carry_input_shape_to_frame(widget, static_cast<WebWindow*>(self)->drawn_.has_value());
  return FALSE;
}

// The next frame is drawn as the new state asks, all of it: pixels that the draw cleared under
// a compositor would show black without one.
void WebWindow::on_compositing_changed() {
  apply_background();
  apply_shape();
  if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

}  // namespace shell::gtk
