#include "src/shortcuts/shortcuts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

// A missing key means the default, a JSON string is the accelerator; anything else is off.
enum class StoredValue { missing, text, off };

struct StoredShortcut {
  StoredValue value = StoredValue::missing;
  std::string text;
};

StoredShortcut read_stored_shortcut(shell::KeyValueStore::Store& store, ShortcutKind kind) {
  std::optional<std::string> json_text = store.get(shortcut_store_key(kind));
  if (!json_text) return {};
  nlohmann::json value = nlohmann::json::parse(*json_text, nullptr, false);
  if (value.is_string()) return {StoredValue::text, value.get<std::string>()};
  return {StoredValue::off, {}};
}

ShortcutKind other_kind(ShortcutKind kind) {
  return kind == ShortcutKind::open ? ShortcutKind::toggle : ShortcutKind::open;
}

}  // namespace

std::string_view shortcut_kind_name(ShortcutKind kind) { return kind == ShortcutKind::open ? "open" : "toggle"; }

std::optional<ShortcutKind> shortcut_kind_from_name(std::string_view name) {
  if (name == "open") return ShortcutKind::open;
  if (name == "toggle") return ShortcutKind::toggle;
  return std::nullopt;
}

std::string_view shortcut_store_key(ShortcutKind kind) {
  return kind == ShortcutKind::open ? "openShortcut" : "toggleShortcut";
}

std::string_view default_accelerator(ShortcutKind kind) {
  return kind == ShortcutKind::open ? "Control+Alt+K" : "Control+Alt+S";
}

shell::Result<std::shared_ptr<shell::KeyValueStore::Store>> open_preferences_store(const shell::App& app) {
  shell::KeyValueStore::Options options;
  options.auto_save_delay = std::chrono::milliseconds(100);
  return app.plugin<shell::KeyValueStore>().open(kPreferencesFile, options);
}

shell::Result<shell::HotKey> parse_shortcut(const shell::App& app, std::string_view accelerator) {
  auto key = app.plugin<shell::GlobalShortcuts>().parse(accelerator);
  if (!key) return shell::fail(std::string(kUnusableKeysMessage));
  return key;
}

std::shared_ptr<ShortcutState> load_shortcuts(const shell::App& app) {
  auto& facility = app.plugin<shell::GlobalShortcuts>();
  ShortcutBindings bindings;
  for (ShortcutKind kind : kShortcutKinds) {
    std::string accelerator(default_accelerator(kind));
    if (auto store = open_preferences_store(app)) {
      StoredShortcut stored = read_stored_shortcut(**store, kind);
      if (stored.value == StoredValue::off) continue;
      if (stored.value == StoredValue::text) accelerator = std::move(stored.text);
    }
    auto hot_key = parse_shortcut(app, accelerator);
    if (!hot_key) continue;
    if (!facility.register_key(*hot_key)) bindings.conflicts.push_back(kind);
    bindings.binding(kind) = ShortcutBinding{std::move(accelerator), *hot_key};
  }
  return std::make_shared<ShortcutState>(std::move(bindings));
}

void on_global_shortcut(const shell::App& app, const shell::HotKey& key, shell::HotKeyState state,
                        const std::function<void(const shell::App&)>& toggle_panel) {
  if (state != shell::HotKeyState::pressed) return;
  std::optional<ShortcutKind> pressed;
  {
    auto bindings = app.state<ShortcutState>().bindings.lock();
    if (bindings->open && bindings->open->hot_key == key)
      pressed = ShortcutKind::open;
    else if (bindings->toggle && bindings->toggle->hot_key == key)
      pressed = ShortcutKind::toggle;
  }
  if (pressed == ShortcutKind::open) {
    toggle_panel(app);
  } else if (pressed == ShortcutKind::toggle) {
    (void)app.emit_to("panel", "toggle-timer");
  }
}

shell::Result<Preferences> preferences(const shell::App& app) {
  auto bindings = app.state<ShortcutState>().bindings.lock();
  Preferences reply;
  if (bindings->open) reply.open_shortcut = bindings->open->accelerator;
  if (bindings->toggle) reply.toggle_shortcut = bindings->toggle->accelerator;
  auto enabled = app.plugin<shell::LoginItemManager>().is_enabled();
  reply.launch_at_login = enabled.value_or(false);
  reply.conflicts = bindings->conflicts;
  return reply;
}

shell::Result<void> set_shortcut(const shell::App& app, ShortcutKind kind, std::optional<std::string> accelerator) {
  std::optional<shell::HotKey> new_key;
  if (accelerator) {
    auto parsed = parse_shortcut(app, *accelerator);
    if (!parsed) return shell::fail(parsed.error());
    new_key = *parsed;
  }

  auto& facility = app.plugin<shell::GlobalShortcuts>();
  auto bindings = app.state<ShortcutState>().bindings.lock();
  const auto& other = bindings->binding(other_kind(kind));
  if (new_key && other && other->hot_key == *new_key) return shell::fail(std::string(kOtherShortcutMessage));

  // A binding refused at start-up never held its keys; they may be the other kind's, which an
  // unregister would take away.
  bool refused = std::ranges::find(bindings->conflicts, kind) != bindings->conflicts.end();
  std::optional<shell::HotKey> old_key;
  if (const auto& current = bindings->binding(kind); current && !refused) {
    old_key = current->hot_key;
    (void)facility.unregister_key(*old_key);
  }
  if (new_key && !facility.register_key(*new_key)) {
    // The old key keeps working.
    if (old_key) (void)facility.register_key(*old_key);
    return shell::fail(std::string(kKeysTakenMessage));
  }

  if (new_key)
    bindings->binding(kind) = ShortcutBinding{*accelerator, *new_key};
  else
    bindings->binding(kind).reset();
  std::erase(bindings->conflicts, kind);

  auto store = open_preferences_store(app);
  if (!store) return shell::fail(store.error());
  nlohmann::json value = accelerator ? nlohmann::json(*accelerator) : nlohmann::json(nullptr);
  (*store)->set(shortcut_store_key(kind), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto saved = (*store)->save();
  if (!saved) return shell::fail(saved.error());
  return {};
}

}  // namespace quorvel
