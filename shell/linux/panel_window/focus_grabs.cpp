#include "shell/linux/panel_window/focus_grabs.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace shell::gtk {

namespace {

// The two numberings agree on the first four modes; XInput 2 adds the passive grab's two.
static_assert(XINotifyNormal == NotifyNormal && XINotifyGrab == NotifyGrab && XINotifyUngrab == NotifyUngrab &&
              XINotifyWhileGrabbed == NotifyWhileGrabbed);

// The mode field of a focus change, as core X or XInput 2 (which GDK selects when the server
// has it) reports it; null for any other event.
int* focus_change_mode(XEvent* event, int input_opcode) {
  if (event->type == FocusIn || event->type == FocusOut) return &event->xfocus.mode;
  if (event->type != GenericEvent || input_opcode == 0 || event->xcookie.extension != input_opcode) return nullptr;
  if (event->xcookie.evtype != XI_FocusIn && event->xcookie.evtype != XI_FocusOut) return nullptr;
  // GDK fetches the cookie's data before any filter runs.
  auto* focus = static_cast<XIFocusInEvent*>(event->xcookie.data);
  return focus ? &focus->mode : nullptr;
}

GdkFilterReturn filter_focus_changes(GdkXEvent* native, GdkEvent*, gpointer input_opcode) {
  int* mode = focus_change_mode(static_cast<XEvent*>(native), GPOINTER_TO_INT(input_opcode));
  if (!mode) return GDK_FILTER_CONTINUE;
  switch (*mode) {
    // The pretended move to the grab window and back: the input focus itself stays.
    case XINotifyGrab:
    case XINotifyUngrab:
    case XINotifyPassiveGrab:
    case XINotifyPassiveUngrab:
      return GDK_FILTER_REMOVE;
    // The input focus really moved while the keyboard was grabbed. GDK would wait for the
    // ungrab to count it, and the ungrab's events no longer reach it.
    case XINotifyWhileGrabbed:
      *mode = XINotifyNormal;
      return GDK_FILTER_CONTINUE;
    default:
      return GDK_FILTER_CONTINUE;
  }
}

// The filter goes with the native window when that is destroyed.
void add_filter(GtkWidget* widget) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  int input_opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &input_opcode, &first_event, &first_error)) input_opcode = 0;
  gdk_window_add_filter(native, filter_focus_changes, GINT_TO_POINTER(input_opcode));
}

// Runs after GtkWindow's own handler, which makes the native window.
void on_realize(GtkWidget* widget, gpointer) { add_filter(widget); }

}  // namespace

void ignore_focus_moves_of_grabs(GtkWindow* toplevel) {
  GtkWidget* widget = GTK_WIDGET(toplevel);
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), nullptr);
  if (gtk_widget_get_realized(widget)) add_filter(widget);
}

}  // namespace shell::gtk
