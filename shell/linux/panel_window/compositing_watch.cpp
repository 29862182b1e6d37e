/*
 * Combines GDK's composited flag for a screen with KWin's own compositing state on the session
 * bus, and calls the change callback when either changes. The constructor hooks the screen's
 * composited-changed signal, subscribes to KWin's compositingToggled signal and watches KWin's bus
 * name. Each time that name appears, an asynchronous Get of the active property is sent. The
 * signal, the Get reply and the name vanishing all go through set_kwin_suspended, while
 * composited() reads both sources. The destructor cancels any pending call before it drops the
 * handlers and subscriptions.
 */
#include "shell/linux/panel_window/compositing_watch.h"

namespace shell::gtk {

namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kKWinCompositor = "/Compositor";
constexpr const char* kKWinCompositing = "org.kde.kwin.Compositing";

}  // namespace

CompositingWatch::CompositingWatch(GdkScreen* screen, std::function<void()> changed)
    : screen_(screen), changed_(std::move(changed)), cancellable_(Ref<GCancellable>::adopt(g_cancellable_new())) {
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(&CompositingWatch::on_composited_changed), this);
  bus_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Without a session bus only GDK's flag counts, and kwin_signal_ and kwin_name_watch_ stay 0,
  // which the destructor checks before releasing them.
  if (!bus_) return;
  kwin_signal_ = g_dbus_connection_signal_subscribe(bus_.get(), kKWin, kKWinCompositing, "compositingToggled",
                                                    kKWinCompositor, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &CompositingWatch::on_kwin_toggled, this, nullptr);
  kwin_name_watch_ = g_bus_watch_name_on_connection(bus_.get(), kKWin, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &CompositingWatch::on_kwin_appeared,
                                                    &CompositingWatch::on_kwin_vanished, this, nullptr);
}

CompositingWatch::~CompositingWatch() {
  // Cancelling first makes a pending Get finish with an error, so on_kwin_active returns before it
  // touches a destroyed watch.
  g_cancellable_cancel(cancellable_.get());
  g_signal_handlers_disconnect_by_data(screen_, this);
  if (kwin_name_watch_) g_bus_unwatch_name(kwin_name_watch_);
  if (kwin_signal_) g_dbus_connection_signal_unsubscribe(bus_.get(), kwin_signal_);
}

bool CompositingWatch::composited() const { return gdk_screen_is_composited(screen_) && !kwin_suspended_; }

void CompositingWatch::on_composited_changed(GdkScreen*, gpointer self) { static_cast<CompositingWatch*>(self)->changed_(); }

void CompositingWatch::on_kwin_appeared(GDBusConnection* bus, const char*, const char*, gpointer self) {
  auto* watch = static_cast<CompositingWatch*>(self);
  g_dbus_connection_call(bus, kKWin, kKWinCompositor, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kKWinCompositing, "active"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, watch->cancellable_.get(), &CompositingWatch::on_kwin_active,
                         self);
}

// Once KWin leaves the bus its suspension no longer applies, and GDK's flag alone decides again.
void CompositingWatch::on_kwin_vanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<CompositingWatch*>(self)->set_kwin_suspended(false);
}

void CompositingWatch::on_kwin_toggled(GDBusConnection*, const char*, const char*, const char*, const char*,
                                       GVariant* parameters, gpointer self) {
  // A signal whose parameters are not a single boolean is ignored rather than misread.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  static_cast<CompositingWatch*>(self)->set_kwin_suspended(!active);
}

// A KWin without the interface (an older one, or none at that path) says nothing.
void CompositingWatch::on_kwin_active(GObject* source, GAsyncResult* result, gpointer self) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // also when cancelled: `self` may be gone
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    static_cast<CompositingWatch*>(self)->set_kwin_suspended(!g_variant_get_boolean(value));
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void CompositingWatch::set_kwin_suspended(bool suspended) {
  // A repeated report, such as a Get reply that agrees with an earlier signal, changes nothing and
  // calls no callback.
  if (suspended == kwin_suspended_) return;
  kwin_suspended_ = suspended;
  changed_();
}

}  // namespace shell::gtk
