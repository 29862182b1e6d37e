#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

enum class ColourScheme { unknown, dark, light };

// A GTK theme name as GTK_THEME or the theme setting spell it: "Adwaita:dark" (a variant),
// "Adwaita-dark", "Mint-Y-Dark" are dark; a name says nothing about light.
ColourScheme colour_scheme_of_theme(std::string_view theme);
// The settings portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2 light,
// 0 (or anything else) states no preference.
ColourScheme colour_scheme_of_portal(std::uint32_t value);
// The first known one: GTK_THEME (chosen for this process), the portal (the desktop's own
// preference), then GTK's theme settings.
ColourScheme preferred_colour_scheme(ColourScheme gtk_theme_variable, ColourScheme portal, ColourScheme gtk_settings);

// Follows the desktop's dark or light preference on the main thread. The portal answers
// later and may change its mind; `changed` hears every change of the outcome.
class DesktopColourScheme {
 public:
  using Changed = std::function<void(ColourScheme)>;

  DesktopColourScheme(GDBusConnection* connection, Changed changed);
  ~DesktopColourScheme();
  DesktopColourScheme(const DesktopColourScheme&) = delete;
  DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

  ColourScheme current() const;

 private:
  void report();
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);

  Ref<GDBusConnection> connection_;  // null without a session bus
  Ref<GCancellable> cancellable_;
  Changed changed_;
  ColourScheme gtk_theme_variable_ = ColourScheme::unknown;
  ColourScheme portal_ = ColourScheme::unknown;
  guint subscription_ = 0;
  Ref<GObject> gtk_settings_;  // GTK's settings, when a display is open
  ColourScheme reported_ = ColourScheme::unknown;
};

}  // namespace shell::gtk
