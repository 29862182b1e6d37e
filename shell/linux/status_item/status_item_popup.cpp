/*
 * Builds a GTK menu from a Menu's items and pops it up at a screen point for hosts that ask the
 * app to show the menu itself. Separators, check items and plain items are made in order. Every
 * non-separator item gets its enabled state and accelerator label, and items with an id report
 * that id to one callback shared by all of them. The menu is held by its own reference until it
 * closes, then destroyed from an idle.
 */
#include "shell/linux/status_item/status_item_popup.h"

#include <gtk/gtk.h>

#include <memory>

#include "shell/linux/status_item/dbus_menu.h"

namespace shell::gtk {

namespace {

using Chosen = std::function<void(const std::string& id)>;

// One per connected item, freed by the closure's destroy notify. The shared pointer keeps the
// single callback alive for as long as any item can still fire.
struct ItemAction {
  std::shared_ptr<Chosen> chosen;
  std::string id;
};

void set_accelerator(GtkWidget* item, const std::string& accelerator) {
  auto shortcut = dbusmenu_shortcut(accelerator);
  if (shortcut.empty()) return;
  std::string accelerator_name;
  // Only the first shortcut is shown. All but its last element become modifiers in angle brackets
  // and the last is the key, so {"Control", "Shift", "q"} gives "<Control><Shift>q".
  for (std::size_t i = 0; i + 1 < shortcut.front().size(); ++i) accelerator_name += "<" + shortcut.front()[i] + ">";
  accelerator_name += shortcut.front().back();
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator_name.c_str(), &key, &modifiers);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  // A key of 0 means the name did not parse. This only sets the hint shown in the label; it binds
  // no real accelerator.
  if (key != 0 && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
}

}  // namespace

void popup_menu(const Menu& menu, std::int32_t x, std::int32_t y, Chosen on_chosen) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  if (!pointer || !root) return;
  // 0, 0 stands for "no point given", so a click at the exact origin also opens at the pointer.
  if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &x, &y);
  auto chosen = std::make_shared<Chosen>(std::move(on_chosen));
  GtkWidget* popup = gtk_menu_new();
  for (const auto& entry : menu.items) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuItem::Kind::separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.kind == MenuItem::Kind::check) {
      item = gtk_check_menu_item_new_with_label(entry.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    if (entry.kind != MenuItem::Kind::separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      set_accelerator(item, entry.accelerator);
      if (!entry.id.empty()) {
        g_signal_connect_data(
            item, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* action = static_cast<ItemAction*>(data);
              (*action->chosen)(action->id);
            }),
            new ItemAction{chosen, entry.id}, [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
            GConnectFlags(0));
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), item);
  }
  gtk_widget_show_all(popup);
  // Takes the floating reference. The idle's unref after destroy balances it.
  g_object_ref_sink(popup);
  // The chosen item's "activate" comes after "deactivate", so the menu goes away in an idle.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         [](gpointer widget) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           g_object_unref(widget);
                           return G_SOURCE_REMOVE;
                         },
                         shell, nullptr);
                   }),
                   nullptr);
  // The click happened in the host's process, so GTK has no event of its own to grab with; a
  // press made up at the point stands in for it.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event gets a reference of its own.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x_root = x;
  trigger->button.y_root = y;
  gdk_event_set_device(trigger, pointer);
  GdkRectangle at{x, y, 1, 1};
  // A 1×1 rectangle with north-west gravity on both sides puts the menu's top-left corner at the
  // point.
  gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

}  // namespace shell::gtk
