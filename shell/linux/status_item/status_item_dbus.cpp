/*
 * Exports an org.kde.StatusNotifierItem object on a D-Bus connection and converts RGBA icons into
 * the item's pixmap form. export_on registers a vtable whose callbacks receive the item pointer:
 * property reads are answered from the stored Properties by property, and method calls are
 * answered at once before the matching handler runs. change and set_icon update the stored
 * properties only where values differ, then send both the item's own New signals and a
 * PropertiesChanged carrying the changed names with their fresh values. icon_pixmaps makes an ARGB
 * copy of the image, recoloured for template icons, plus a half-size copy for images at least 32
 * pixels each way.
 */
#include "shell/linux/status_item/status_item_dbus.h"

#include <algorithm>
#include <array>

namespace shell::gtk {

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// The static is initialized once, thread-safely under C++ rules; the node info is never freed, so
// the interface pointer stays valid. Parse errors go unreported since no error slot is passed.
GDBusInterfaceInfo* interface_info() {
  // Parsed once; the description is constant for the life of the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(node, kInterface);
}

// GTK's own text colours of its light and dark themes; the grey is the neutral one of
// symbolic icons.
std::array<std::uint8_t, 3> template_colour(ColourScheme scheme) {
  switch (scheme) {
    case ColourScheme::dark: return {0xEE, 0xEE, 0xEC};
    case ColourScheme::light: return {0x2E, 0x34, 0x36};
    case ColourScheme::unknown: break;
  }
  // unknown falls through the switch to the neutral grey.
  return {0xBE, 0xBE, 0xBE};
}

// Reorders each pixel from RGBA to the protocol's ARGB bytes: non-template (10, 20, 30, 255)
// becomes 255, 10, 20, 30. For a template only alpha is kept and the colour bytes come from the
// scheme.
Pixmap to_argb(const RgbaImage& icon, bool is_template, ColourScheme scheme) {
  // Template shapes live in the alpha channel; see icon_pixmaps.
  const auto colour = template_colour(scheme);
  Pixmap out{static_cast<std::int32_t>(icon.width), static_cast<std::int32_t>(icon.height), {}};
  out.argb.reserve(icon.rgba.size());
  // i + 3 < size stops before a trailing partial pixel; icon_pixmaps has already checked there are
  // at least width times height times 4 bytes.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out.argb.push_back(icon.rgba[i + 3]);
    for (std::size_t c = 0; c < 3; ++c) out.argb.push_back(is_template ? colour[c] : icon.rgba[i + c]);
  }
  return out;
}

// A 2x2 box filter over premultiplied colour, so transparent pixels do not darken the edges.
Pixmap half_size(const Pixmap& full) {
  // Odd sizes round down: 33x33 gives 16x16, and the last row and column of the source are not
  // read.
  Pixmap out{full.width / 2, full.height / 2, {}};
  out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  auto at = [&](std::int32_t x, std::int32_t y) { return &full.argb[(static_cast<std::size_t>(y) * full.width + x) * 4]; };
  for (std::int32_t y = 0; y < out.height; ++y) {
    for (std::int32_t x = 0; x < out.width; ++x) {
      unsigned alpha = 0, colour[3] = {0, 0, 0};
      for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        const std::uint8_t* p = at(2 * x + dx, 2 * y + dy);
        // Summing alpha and alpha-weighted colour makes a transparent pixel contribute nothing to
        // the colour. Example: two opaque white pixels and two fully transparent black ones give
        // alpha sum 510 and colour 2 times 255 times 255, so white at alpha 128.
        alpha += p[0];
        // The largest sum, 4 times 255 times 255, fits easily in unsigned.
        for (int c = 0; c < 3; ++c) colour[c] += p[1 + c] * p[0];
      }
      // Adding 2 before dividing by 4 rounds the average alpha to nearest rather than down.
      out.argb.push_back(static_cast<std::uint8_t>((alpha + 2) / 4));
      // Dividing by the total alpha undoes the weighting; a fully transparent block gets colour
      // zero instead of a division by zero.
      for (int c = 0; c < 3; ++c) out.argb.push_back(alpha ? static_cast<std::uint8_t>(colour[c] / alpha) : 0);
    }
  }
  return out;
}

GVariant* pixmap_array(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    // The floating fixed array is consumed by the builder through the @ay slot.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

std::vector<Pixmap> icon_pixmaps(const RgbaImage& icon, bool is_template, ColourScheme scheme) {
  // Empty output, and so no pixmap for the host, when either side is zero or there are too few
  // bytes: a 16x16 image needs 1024.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) return {};
  std::vector<Pixmap> pixmaps{to_argb(icon, is_template, scheme)};
  // A 64x64 image gives 64x64 and 32x32; a 24x24 one gives only itself.
  if (icon.width >= 32 && icon.height >= 32) pixmaps.push_back(half_size(pixmaps.front()));
  return pixmaps;
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::export_on(GDBusConnection* connection,
                                                                          Properties properties, Handlers handlers) {
  // Built before registering so the vtable's user data is the final heap object; if registration
  // fails the unique_ptr frees it with registration_ still 0, so the destructor skips the
  // unregister.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(connection, std::move(properties), std::move(handlers)));
  // The vtable must outlive the registration, hence static; set_property is null because every
  // property is read-only.
  static const GDBusInterfaceVTable vtable{&StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property,
                                           nullptr, {}};
  GError* error = nullptr;
  item->registration_ =
      g_dbus_connection_register_object(connection, kObjectPath, interface_info(), &vtable, item.get(), nullptr, &error);
  if (item->registration_ == 0) {
    std::string message = error ? error->message : "the status item could not be exported";
    g_clear_error(&error);
    return fail(message);
  }
  return item;
}

// The connection gets its own reference, dropped in the destructor after the object is
// unregistered.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, Properties properties, Handlers handlers)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      properties_(std::move(properties)),
      handlers_(std::move(handlers)) {}

StatusNotifierItem::~StatusNotifierItem() {
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
}

// Each group is compared with the stored values and signals go out only for real differences; if
// nothing differs, nothing is sent.
void StatusNotifierItem::change(std::optional<TitleAndLabel> title, std::optional<Tooltip> tooltip) {
  std::vector<const char*> changed;
  auto& p = properties_;
  if (title && title->title != p.title) {
    p.title = std::move(title->title);
    emit("NewTitle", nullptr);
    changed.push_back("Title");
  }
  // Label and guide share one signal but are listed separately: a new guide with the same label
  // sends XAyatanaNewLabel with both, while PropertiesChanged names only XAyatanaLabelGuide.
  if (title && (title->label != p.label || title->guide != p.label_guide)) {
    if (title->label != p.label) changed.push_back("XAyatanaLabel");
    if (title->guide != p.label_guide) changed.push_back("XAyatanaLabelGuide");
    p.label = std::move(title->label);
    p.label_guide = std::move(title->guide);
    emit("XAyatanaNewLabel", g_variant_new("(ss)", p.label.c_str(), p.label_guide.c_str()));
  }
  // Hosts that show no label have only the tooltip for the running time.
  if (tooltip && (tooltip->title != p.tooltip_title || tooltip->description != p.tooltip_description)) {
    p.tooltip_title = std::move(tooltip->title);
    p.tooltip_description = std::move(tooltip->description);
    emit("NewToolTip", nullptr);
    changed.push_back("ToolTip");
  }
  // properties_changed sends nothing for an empty list.
  properties_changed(changed);
}

void StatusNotifierItem::set_icon(std::vector<Pixmap> icon) {
  auto same = [](const Pixmap& a, const Pixmap& b) { return a.width == b.width && a.height == b.height && a.argb == b.argb; };
  // The two-range std::equal also compares lengths, so a different number of pixmaps counts as a
  // change; an identical icon, as a scheme change that alters nothing gives, sends no signal.
  if (std::equal(icon.begin(), icon.end(), properties_.icon.begin(), properties_.icon.end(), same)) return;
  properties_.icon = std::move(icon);
  announce("NewIcon", nullptr, {"IconPixmap"});
}

// Hosts of the item protocol re-read properties on its own New* signals; newer ones follow the
// standard PropertiesChanged instead, so both go out.
void StatusNotifierItem::emit(const char* signal, GVariant* arguments) {
  g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kInterface, signal, arguments, nullptr);
}

void StatusNotifierItem::announce(const char* signal, GVariant* arguments,
                                  std::initializer_list<const char*> properties) {
  emit(signal, arguments);
  properties_changed(std::vector<const char*>(properties));
}

// Values come from property after the store was updated, so the signal carries the new values; the
// invalidated list is left empty.
void StatusNotifierItem::properties_changed(const std::vector<const char*>& properties) {
  if (properties.empty()) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  for (const char* name : properties) g_variant_builder_add(&changed, "{sv}", name, property(name));
  g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr),
                                nullptr);
}

// Fields the item does not use get fixed values: Category, Status "Active", WindowId 0, empty
// overlay and attention names and pixmaps, ordering index 0.
GVariant* StatusNotifierItem::property(const std::string& name) const {
  const auto& p = properties_;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(p.id.c_str());
  if (name == "Title") return g_variant_new_string(p.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(p.icon_theme_path.c_str());
  if (name == "IconName") return g_variant_new_string(p.icon_name.c_str());
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "IconPixmap") return pixmap_array(p.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmap_array({});
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_array({}), p.tooltip_title.c_str(), p.tooltip_description.c_str());
  // False: a left click is Activate, and the host opens the menu itself on a right click.
  if (name == "ItemIsMenu") return g_variant_new_boolean(p.item_is_menu);
  // An empty menu path goes out as "/", since an object path cannot be empty.
  if (name == "Menu") return g_variant_new_object_path(p.menu_path.empty() ? "/" : p.menu_path.c_str());
  if (name == "XAyatanaLabel") return g_variant_new_string(p.label.c_str());
  if (name == "XAyatanaLabelGuide") return g_variant_new_string(p.label_guide.c_str());
  if (name == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
  // nullptr marks an unknown name; on_get_property turns it into an UnknownProperty error.
  return nullptr;
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* name, GError** error, gpointer self) {
  GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return value;
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string name = method;
  // Answer first: a handler may open the panel or a menu, and the host should not wait on it.
  if (name == "Scroll") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "ProvideXdgActivationToken") {
    const char* token = nullptr;
    // The borrowed string is copied to `kept` before the reply, which consumes the invocation.
    g_variant_get(parameters, "(&s)", &token);
    std::string kept = token;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (item->handlers_.activation_token) item->handlers_.activation_token(kept);
    return;
  }
  // The three methods left all take (ii) in the introspection, so one unpack serves them.
  std::int32_t x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const auto& handlers = item->handlers_;
  // The host's coordinates pass through unchanged; a method with no handler is still answered but
  // does nothing.
  if (name == "Activate" && handlers.activate) handlers.activate(x, y);
  else if (name == "SecondaryActivate" && handlers.secondary_activate) handlers.secondary_activate(x, y);
  else if (name == "ContextMenu" && handlers.context_menu) handlers.context_menu(x, y);
}

}  // namespace shell::gtk
