#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

// Whether a compositor really blends the screen's windows, and each change of that. GDK goes by
// the compositing manager's selection alone. KWin keeps that selection while its compositing is
// suspended (Alt+Shift+F12, or a full-screen game), so that no other compositor takes over: its
// windows are then shown as they are, and a transparent pixel is black. Its own word on the
// session bus (org.kde.kwin.Compositing's "active" and compositingToggled) counts too.
class CompositingWatch {
 public:
  CompositingWatch(GdkScreen* screen, std::function<void()> changed);
  ~CompositingWatch();
  CompositingWatch(const CompositingWatch&) = delete;
  CompositingWatch& operator=(const CompositingWatch&) = delete;

  bool composited() const;

 private:
  static void on_composited_changed(GdkScreen* screen, gpointer self);
  static void on_kwin_appeared(GDBusConnection* bus, const char* name, const char* owner, gpointer self);
  static void on_kwin_vanished(GDBusConnection* bus, const char* name, gpointer self);
  static void on_kwin_toggled(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                              const char* signal, GVariant* parameters, gpointer self);
  static void on_kwin_active(GObject* source, GAsyncResult* result, gpointer self);
  void set_kwin_suspended(bool suspended);

  GdkScreen* screen_;
  std::function<void()> changed_;
  Ref<GDBusConnection> bus_;
  Ref<GCancellable> cancellable_;
  guint kwin_name_watch_ = 0;
  guint kwin_signal_ = 0;
  bool kwin_suspended_ = false;
};

}  // namespace shell::gtk
