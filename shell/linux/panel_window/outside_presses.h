#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace shell::gtk {

// Tells while a toplevel is shown when a pointer button is pressed anywhere else on the screen:
// on the desktop, on another client's window, on a desktop panel's status area, or through the
// part of the toplevel that takes no input. Such a press moves no keyboard focus on many
// desktops (GNOME's empty desktop, X without a window manager), so no focus-out would tell.
// It watches XInput 2's raw presses on the root window, which every client may select and which
// take nothing from the window the press is meant for (a pointer grab would swallow it, and the
// window below would never see the click). Wheel turns are not presses, nor are presses on the
// toplevel's own popups. X11 only; elsewhere it never tells.
class OutsidePresses {
 public:
  OutsidePresses(GtkWindow* toplevel, std::function<void()> pressed);
  ~OutsidePresses();
  OutsidePresses(const OutsidePresses&) = delete;
  OutsidePresses& operator=(const OutsidePresses&) = delete;

 private:
  static void on_map(GtkWidget* widget, gpointer self);
  static void on_unmap(GtkWidget* widget, gpointer self);
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* event, gpointer self);
  void watch(bool on);
  bool belongs_to_toplevel(GdkWindow* native) const;
  bool press_is_inside() const;

  GtkWindow* toplevel_;
  std::function<void()> pressed_;
  int input_opcode_ = 0;
  bool watching_ = false;
};

}  // namespace shell::gtk
