/*
 * Works out whether the desktop prefers a dark or light scheme from three sources: the GTK_THEME
 * variable, the settings portal's color-scheme value over D-Bus, and GTK's theme-name and
 * prefer-dark settings, ranked by preferred_colour_scheme. DesktopColourScheme reads the variable
 * and GTK settings at once, starts an asynchronous portal Read, and listens to the portal's
 * SettingChanged signal and GTK's notify signals. Each of those paths stores its input and calls
 * report, which recomputes current and calls the changed callback only when the outcome differs
 * from the last one reported. Every callback gets `this` as user data, so the destructor cuts all
 * three off.
 */
#include "shell/linux/status_item/colour_scheme.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "shell/linux/shared/desktop_portal.h"

namespace shell::gtk {

namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourSchemeKey = "color-scheme";

// Casting to unsigned char keeps bytes above 127 from reaching tolower as negative values; only
// ASCII letters change.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The portal's Read wraps the value in one variant more than ReadOne does.
ColourScheme scheme_of_setting(GVariant* value) {
  // Takes its own reference so the caller's is untouched, then peels any number of variant layers,
  // taking the inner value before dropping the outer one so exactly one reference is held at each
  // step.
  GVariant* held = g_variant_ref(value);
  while (g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(held);
    g_variant_unref(held);
    held = inner;
  }
  // Any type other than uint32 after unwrapping gives unknown rather than an error.
  ColourScheme scheme = g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32)
                            ? colour_scheme_of_portal(g_variant_get_uint32(held))
                            : ColourScheme::unknown;
  g_variant_unref(held);
  return scheme;
}

}  // namespace

// Lower-casing first lets "Mint-Y-Dark" match "-dark"; only a suffix counts, so "Dark-Theme" stays
// unknown.
ColourScheme colour_scheme_of_theme(std::string_view theme) {
  std::string name = lower(theme);
  if (name.ends_with(":dark") || name.ends_with("-dark") || name.ends_with("_dark")) return ColourScheme::dark;
  return ColourScheme::unknown;
}

ColourScheme colour_scheme_of_portal(std::uint32_t value) {
  if (value == 1) return ColourScheme::dark;
  if (value == 2) return ColourScheme::light;
  return ColourScheme::unknown;
}

// The first known value wins: GTK_THEME unknown, portal light and settings dark gives light.
ColourScheme preferred_colour_scheme(ColourScheme gtk_theme_variable, ColourScheme portal,
                                     ColourScheme gtk_settings) {
  for (ColourScheme scheme : {gtk_theme_variable, portal, gtk_settings})
    if (scheme != ColourScheme::unknown) return scheme;
  return ColourScheme::unknown;
}

DesktopColourScheme::DesktopColourScheme(GDBusConnection* connection, Changed changed)
    : connection_(Ref<GDBusConnection>::retain(connection)),
      cancellable_(Ref<GCancellable>::adopt(g_cancellable_new())),
      changed_(std::move(changed)) {
  // Read only here; a later change to the variable is not followed.
  if (const char* theme = std::getenv("GTK_THEME")) gtk_theme_variable_ = colour_scheme_of_theme(theme);
  // Without a display GTK has no settings (a status item served without GTK's loop).
  if (gdk_display_get_default()) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gtk_settings_ = Ref<GObject>::retain(G_OBJECT(settings));
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&DesktopColourScheme::on_gtk_setting), this);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(&DesktopColourScheme::on_gtk_setting), this);
    }
  }
  // Seeding reported_ with the first answer means the constructor never calls changed_; only later
  // differences do.
  reported_ = current();
  // Without a connection portal_ stays unknown and only GTK_THEME and GTK's settings decide.
  if (!connection_) return;
  // The arg0 filter passes only signals whose first argument is the appearance namespace;
  // on_setting_changed still checks the key.
  subscription_ = g_dbus_connection_signal_subscribe(connection_.get(), kPortalName, kSettingsInterface,
                                                     "SettingChanged", kPortalPath, kAppearance,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &DesktopColourScheme::on_setting_changed,
                                                     this, nullptr);
  // A desktop without the portal running has no preference to give; starting one for this
  // question alone could take long.
  g_dbus_connection_call(connection_.get(), kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearance, kColourSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(), &DesktopColourScheme::on_read, this);
}

DesktopColourScheme::~DesktopColourScheme() {
  // Cancelling makes a pending on_read finish with an error and return before it touches `this`;
  // the unsubscribe and disconnect stop the other two callbacks.
  g_cancellable_cancel(cancellable_.get());
  if (subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  if (gtk_settings_) g_signal_handlers_disconnect_by_data(gtk_settings_.get(), this);
}

// GTK's settings are read afresh on each call; prefer-dark wins over the theme name, and since a
// theme name never gives light, this source yields only dark or unknown.
ColourScheme DesktopColourScheme::current() const {
  ColourScheme settings = ColourScheme::unknown;
  if (gtk_settings_) {
    gchar* theme = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_.get(), "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &prefer_dark,
                 nullptr);
    settings = prefer_dark ? ColourScheme::dark : colour_scheme_of_theme(theme ? theme : "");
    g_free(theme);
  }
  return preferred_colour_scheme(gtk_theme_variable_, portal_, settings);
}

void DesktopColourScheme::report() {
  ColourScheme now = current();
  if (now == reported_) return;
  reported_ = now;
  if (changed_) changed_(now);
}

void DesktopColourScheme::on_gtk_setting(GObject*, GParamSpec*, gpointer self) {
  static_cast<DesktopColourScheme*>(self)->report();
}

void DesktopColourScheme::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                             GVariant* parameters, gpointer self) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_get needs the format to match the value's type, so any other signal body is ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // The &s strings point into parameters; the v slot gives a new reference, released at the end.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  auto* scheme = static_cast<DesktopColourScheme*>(self);
  if (std::string_view(space) == kAppearance && std::string_view(key) == kColourSchemeKey) {
    scheme->portal_ = scheme_of_setting(value);
    scheme->report();
  }
  g_variant_unref(value);
}

void DesktopColourScheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Cancelled means the object has gone; any other error leaves the preference unknown.
    g_error_free(error);
    return;
  }
  auto* scheme = static_cast<DesktopColourScheme*>(data);
  // The call asked for reply type (v), so child 0 is that variant, which scheme_of_setting unwraps
  // further.
  GVariant* value = g_variant_get_child_value(reply, 0);
  scheme->portal_ = scheme_of_setting(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  scheme->report();
}

}  // namespace shell::gtk
