#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.h"
#include "shell/core/result.h"
#include "shell/linux/status_item/colour_scheme.h"

namespace shell::gtk {

// One icon size as the item protocol carries it: ARGB32 in network byte order, straight alpha.
struct Pixmap {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// The icon at its own size and at half size for small panels. Pixmaps are not tinted by hosts,
// so a template image's shape is drawn in the desktop's text colour where its dark or light
// preference is known (light on dark, dark on light), else in a grey that reads on both.
std::vector<Pixmap> icon_pixmaps(const RgbaImage& icon, bool is_template, ColourScheme scheme);

// The org.kde.StatusNotifierItem object. Lives on the main thread, where its D-Bus calls are
// dispatched.
class StatusNotifierItem {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem";

  struct Handlers {
    std::function<void(std::int32_t x, std::int32_t y)> activate;
    std::function<void(std::int32_t x, std::int32_t y)> secondary_activate;
    std::function<void(std::int32_t x, std::int32_t y)> context_menu;
    // Hosts on Wayland hand a token before Activate, with which the app may take the focus.
    std::function<void(const std::string& token)> activation_token;
  };

  struct Properties {
    std::string id;
    std::string title;
    std::string label;
    std::string label_guide;
    std::string tooltip_title;
    std::string tooltip_description;
    std::string menu_path;
    bool item_is_menu = false;
    // A themed icon that hosts prefer (and recolour when its name ends in "-symbolic"); the
    // pixmaps are for hosts that do not find it.
    std::string icon_theme_path;
    std::string icon_name;
    std::vector<Pixmap> icon;
  };

  static Result<std::unique_ptr<StatusNotifierItem>> export_on(GDBusConnection* connection, Properties properties,
                                                               Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The title and the label extension change together (hosts show one or the other).
  struct TitleAndLabel {
    std::string title, label, guide;
  };
  struct Tooltip {
    std::string title, description;
  };

  const Properties& properties() const { return properties_; }
  // Announces only what changed, the properties in one PropertiesChanged.
  void change(std::optional<TitleAndLabel> title, std::optional<Tooltip> tooltip);
  void set_icon(std::vector<Pixmap> icon);

 private:
  StatusNotifierItem(GDBusConnection* connection, Properties properties, Handlers handlers);
  void emit(const char* signal, GVariant* arguments);
  void announce(const char* signal, GVariant* arguments, std::initializer_list<const char*> properties);
  void properties_changed(const std::vector<const char*>& properties);
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self);
  GVariant* property(const std::string& name) const;

  GDBusConnection* connection_;  // strong reference
  guint registration_ = 0;
  Properties properties_;
  Handlers handlers_;
};

}  // namespace shell::gtk
