#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

// Keeps keyboard grabs from moving a toplevel's focus. While a client grabs the keyboard (a hot
// key's passive grab on the root window while it is held, a menu) X reports the focus as moved
// to the grab window and back, and GDK tells the toplevel it lost and regained the focus: a hot
// key would take key status from the window that has it. With this the toplevel's focus
// follows the server's input focus alone; a real move of the focus during a grab still counts.
// Works on the toplevel's native window from realization on, again after each re-realization.
void ignore_focus_moves_of_grabs(GtkWindow* toplevel);

}  // namespace shell::gtk
