#include "shell/linux/panel_window/outside_presses.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace shell::gtk {

namespace {

// Buttons 4 to 7 are the wheel's turns.
bool is_wheel(int button) { return button >= 4 && button <= 7; }

Display* x_display_of(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

}  // namespace

OutsidePresses::OutsidePresses(GtkWindow* toplevel, std::function<void()> pressed)
    : toplevel_(toplevel), pressed_(std::move(pressed)) {
  GtkWidget* widget = GTK_WIDGET(toplevel_);
  Display* display = x_display_of(widget);
  int first_event = 0, first_error = 0;
  // GDK has agreed on the XInput version with the server already (raw events reach every client
  // that selects them, whatever grab is active, from 2.1 on); asking again with another version
  // is an X error.
  if (!display || !XQueryExtension(display, "XInputExtension", &input_opcode_, &first_event, &first_error)) {
    input_opcode_ = 0;
    return;
  }
  g_signal_connect(widget, "map", G_CALLBACK(&OutsidePresses::on_map), this);
  g_signal_connect(widget, "unmap", G_CALLBACK(&OutsidePresses::on_unmap), this);
  if (gtk_widget_get_mapped(widget)) watch(true);
}

OutsidePresses::~OutsidePresses() {
  if (input_opcode_ == 0) return;
  watch(false);
  g_signal_handlers_disconnect_by_data(toplevel_, this);
}

void OutsidePresses::on_map(GtkWidget*, gpointer self) { static_cast<OutsidePresses*>(self)->watch(true); }

void OutsidePresses::on_unmap(GtkWidget*, gpointer self) { static_cast<OutsidePresses*>(self)->watch(false); }

void OutsidePresses::watch(bool on) {
  if (on == watching_) return;
  Display* display = x_display_of(GTK_WIDGET(toplevel_));
  if (!display) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
  GdkDisplay* gdk_display = gtk_widget_get_display(GTK_WIDGET(toplevel_));
  gdk_x11_display_error_trap_push(gdk_display);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) return;
  if (on) gdk_window_add_filter(nullptr, &OutsidePresses::filter, this);
  else gdk_window_remove_filter(nullptr, &OutsidePresses::filter, this);
  watching_ = on;
}

// A popup of the toplevel's, also one opened from another of its popups (a submenu).
bool OutsidePresses::belongs_to_toplevel(GdkWindow* native) const {
  gpointer owner = nullptr;
  gdk_window_get_user_data(gdk_window_get_toplevel(native), &owner);
  for (GtkWindow* window = owner && GTK_IS_WINDOW(owner) ? GTK_WINDOW(owner) : nullptr; window;
       window = gtk_window_get_transient_for(window)) {
    if (window == toplevel_) return true;
    if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP) return false;
  }
  return false;
}

// Inside: on the toplevel or a popup of its (a menu that the page opened, WebKit's edit menu:
// a window of its own), or while a GTK grab holds the input (an open menu: such a press only
// closes it). The window under the pointer is the server's, which counts each window's input
// region; GDK knows only the windows of this process.
bool OutsidePresses::press_is_inside() const {
  if (gtk_grab_get_current()) return true;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(toplevel_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return true;
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  return under && belongs_to_toplevel(under);
}

GdkFilterReturn OutsidePresses::filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* self = static_cast<OutsidePresses*>(data);
  auto* event = static_cast<XEvent*>(native);
  if (event->type != GenericEvent || event->xcookie.extension != self->input_opcode_ ||
      event->xcookie.evtype != XI_RawButtonPress)
    return GDK_FILTER_CONTINUE;
  // GDK fetches the cookie's data before any filter runs.
  auto* raw = static_cast<XIRawEvent*>(event->xcookie.data);
  if (!raw || is_wheel(raw->detail) || self->press_is_inside()) return GDK_FILTER_CONTINUE;
  self->pressed_();
  return GDK_FILTER_CONTINUE;
}

}  // namespace shell::gtk
