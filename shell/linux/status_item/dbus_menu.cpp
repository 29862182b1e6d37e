/*
 * Turns the shell's Menu into a flat libdbusmenu tree, one child under the root per entry, and
 * serves it at a fixed object path. set_menu builds a fresh root, hands it to the server and drops
 * its own references. Each item other than a separator carries its id as object data and an
 * activation handler holding a weak_ptr to the server's shared callback; a click copies the id and
 * defers the callback to an idle source, so once the server is destroyed a queued click does
 * nothing. Labels and accelerators are rewritten into dbusmenu's mnemonic and shortcut forms.
 */
#include "shell/linux/status_item/dbus_menu.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cctype>

namespace shell::gtk {

namespace {

constexpr const char* kIdKey = "shell-menu-id";

struct PendingActivation {
  std::weak_ptr<DbusMenuServer::Activated> handler;
  std::string id;
};

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  // An item whose id is empty reports no click.
  if (!id || !*id) return;
  // The id is copied into the record because the item, and the string stored on it, may be freed
  // before the idle source runs.
  auto* pending = new PendingActivation{*static_cast<std::weak_ptr<DbusMenuServer::Activated>*>(data), id};
  // The handler may replace the menu, and with it this item; let the click finish first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer raw) -> gboolean {
        auto* pending = static_cast<PendingActivation*>(raw);
        // lock fails once the server that owns the callback is gone, so the queued click is
        // dropped.
        if (auto handler = pending->handler.lock()) (*handler)(pending->id);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer raw) { delete static_cast<PendingActivation*>(raw); });
}

// Builds the aas form: an outer array of key combinations, each an array of key names;
// dbusmenu_shortcut yields at most one combination.
GVariant* shortcut_variant(const std::vector<std::vector<std::string>>& shortcut) {
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  for (const auto& combination : shortcut) {
    GVariantBuilder inner;
    g_variant_builder_init(&inner, G_VARIANT_TYPE("as"));
    for (const auto& key : combination) g_variant_builder_add(&inner, "s", key.c_str());
    g_variant_builder_add(&outer, "as", &inner);
  }
  return g_variant_builder_end(&outer);
}

DbusmenuMenuitem* make_item(const MenuItem& entry, std::weak_ptr<DbusMenuServer::Activated> handler) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  // A separator gets only its type: no label, id or handler, so it never reports a click.
  if (entry.kind == MenuItem::Kind::separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.text).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  if (entry.kind == MenuItem::Kind::check) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  auto shortcut = dbusmenu_shortcut(entry.accelerator);
  if (!shortcut.empty())
    dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, shortcut_variant(shortcut));
  // The copied id is freed by g_free along with the item.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
  // Each connection owns a heap copy of the weak_ptr, deleted by the closure's destroy notify.
  g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                        new std::weak_ptr<DbusMenuServer::Activated>(std::move(handler)),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<DbusMenuServer::Activated>*>(data); },
                        GConnectFlags(0));
  return item;
}

}  // namespace

// A literal underscore is doubled: "Save_As" becomes "Save__As".
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Trace: "CmdOrCtrl+Shift+S" splits into three parts; the first two map to Control and Shift and
// "S" becomes "s", giving {{"Control", "Shift", "s"}}. An unknown modifier such as "Hyper+X", or a
// trailing "+" that leaves an empty last part, gives empty, so the item shows no shortcut.
std::vector<std::vector<std::string>> dbusmenu_shortcut(const std::string& accelerator) {
  if (accelerator.empty()) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    parts.push_back(accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string lower;
    for (char c : parts[i]) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control")
      keys.push_back("Control");
    else if (lower == "alt" || lower == "option")
      keys.push_back("Alt");
    else if (lower == "shift")
      keys.push_back("Shift");
    else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command")
      keys.push_back("Super");
    else
      return {};
  }
  std::string key = parts.back();
  if (key.empty()) return {};
  // Only a single character is lower-cased; names such as "F5" keep their spelling.
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  keys.push_back(key);
  return {keys};
}

// The callback is held by shared_ptr so that items can hold weak_ptrs to it.
DbusMenuServer::DbusMenuServer(Activated on_activated)
    : server_(dbusmenu_server_new(kObjectPath)), on_activated_(std::make_shared<Activated>(std::move(on_activated))) {}

DbusMenuServer::~DbusMenuServer() { g_object_unref(server_); }

// Replacing the root drops the old tree; a click already queued from it still reaches the callback
// with its old id.
void DbusMenuServer::set_menu(const Menu& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : menu.items) {
    DbusmenuMenuitem* child = make_item(entry, on_activated_);
    dbusmenu_menuitem_child_append(root, child);
    // The local reference from dbusmenu_menuitem_new is dropped once the child is appended.
    g_object_unref(child);
  }
  dbusmenu_server_set_root(server_, root);
  // Likewise the root's own reference is dropped after it is handed to the server.
  g_object_unref(root);
}

}  // namespace shell::gtk
