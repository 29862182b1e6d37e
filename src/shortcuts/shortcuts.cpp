/*
 * Loads, reports and changes the app's two global hot keys, open and toggle, keeping the
 * preferences file, the desktop's registrations and the shared ShortcutState in step.
 * load_shortcuts reads each kind's stored value, parses and registers it, and records refused
 * kinds as conflicts before one commit to the facility. on_global_shortcut and preferences read
 * the bindings under "shortcuts lock". set_shortcut goes through change_shortcut, which swaps the
 * registered keys, writes the file and only then changes the bindings; any failing step puts the
 * old keys back. Every set_shortcut call ends with one commit, whatever the outcome.
 */
#include "src/shortcuts/shortcuts.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"
#include "shell/core/runtime.h"
#include "src/panel/panel_window.h"
#include "src/updates/launch_at_login.h"

namespace quorvel {

namespace {

// A missing key means the default, a JSON string is the accelerator; anything else is off.
enum class StoredValue { missing, text, off };

// text is filled only when value is text; a default-built StoredShortcut means the key is missing.
struct StoredShortcut {
  StoredValue value = StoredValue::missing;
  std::string text;
};

// Any stored value that does not parse to a JSON string reads as off, including the null that
// stored_value writes for a kind turned off, so a kind switched off stays off after a restart
// instead of getting its default back.
StoredShortcut read_stored_shortcut(shell::KeyValueStore::Store& store, ShortcutKind kind) {
  std::optional<std::string> json_text = store.get(shortcut_store_key(kind));
  // No key at all gives the default StoredShortcut, that is missing, and the caller keeps the
  // default accelerator.
  if (!json_text) return {};
  nlohmann::json value = shell::parse_json(*json_text);
  if (value.is_string()) return {StoredValue::text, value.get<std::string>()};
  return {StoredValue::off, {}};
}

// Holds only because there are exactly two kinds; a third kind would map to open here.
ShortcutKind other_kind(ShortcutKind kind) {
  return kind == ShortcutKind::open ? ShortcutKind::toggle : ShortcutKind::open;
}

// The same name and description go with every registration of a kind, at load, on change and on
// restore.
shell::HotKeyName hot_key_name(ShortcutKind kind) {
  return {std::string(shortcut_kind_name(kind)), std::string(shortcut_description(kind))};
}

// Linear search; each kind is added at most once, so the list never holds more than two entries.
bool is_conflict(const ShortcutBindings& bindings, ShortcutKind kind) {
  return std::ranges::find(bindings.conflicts, kind) != bindings.conflicts.end();
}

// Puts the kind's old keys back after a change that did not happen. Keys that cannot be had
// again no longer work, and say so.
void restore_old_key(shell::GlobalShortcuts& facility, ShortcutBindings& bindings, ShortcutKind kind,
                     const std::optional<shell::HotKey>& old_key) {
  // Nothing to do when there was no old key or it registers again. Otherwise the kind is marked as
  // a conflict once, and the sort keeps open before toggle, because open is 0 and toggle is 1.
  if (!old_key || facility.register_key(*old_key, hot_key_name(kind))) return;
  if (!is_conflict(bindings, kind)) {
    bindings.conflicts.push_back(kind);
    std::ranges::sort(bindings.conflicts);
  }
}

// An accelerator becomes a JSON string and off becomes null. The replace handler makes dump
// substitute invalid UTF-8 bytes in the text instead of throwing.
std::string stored_value(const std::optional<std::string>& accelerator) {
  nlohmann::json value = accelerator ? nlohmann::json(*accelerator) : nlohmann::json(nullptr);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

std::string_view shortcut_description(ShortcutKind kind) {
  return kind == ShortcutKind::open ? "Open Quorvel" : "Start or stop the timer";
}

// Opened again at each call, once per kind in load_shortcuts and once per save in change_shortcut;
// the 100 ms auto-save delay goes to the key-value plugin with each open.
shell::Result<std::shared_ptr<shell::KeyValueStore::Store>> open_preferences_store(const shell::App& app) {
  shell::KeyValueStore::Options options;
  options.auto_save_delay = std::chrono::milliseconds(100);
  return app.plugin<shell::KeyValueStore>().open(kPreferencesFile, options);
}

// Any parse failure gives the same settings-view text; the facility's own error is dropped.
shell::Result<shell::HotKey> parse_shortcut(const shell::App& app, std::string_view accelerator) {
  auto key = app.plugin<shell::GlobalShortcuts>().parse(accelerator);
  if (!key) return shell::fail(std::string(kUnusableKeysMessage));
  return key;
}

// When the store cannot be opened, both defaults are used. Off skips the kind entirely: no
// binding, no registration. Text that does not parse also leaves no binding and no conflict entry.
// A refused key keeps its binding and is listed as a conflict, so preferences still shows its text
// but flags it. Conflicts are pushed in kShortcutKinds order, so they come out already sorted.
std::shared_ptr<ShortcutState> load_shortcuts(const shell::App& app) {
  auto& facility = app.plugin<shell::GlobalShortcuts>();
  ShortcutBindings bindings;
  for (ShortcutKind kind : kShortcutKinds) {
    std::string accelerator(default_accelerator(kind));
    // The store is opened once for each kind, not once for the whole loop.
    if (auto store = open_preferences_store(app)) {
      StoredShortcut stored = read_stored_shortcut(**store, kind);
      if (stored.value == StoredValue::off) continue;
      if (stored.value == StoredValue::text) accelerator = std::move(stored.text);
    }
    auto hot_key = parse_shortcut(app, accelerator);
    if (!hot_key) continue;
    // The binding is stored even when registration fails, so the key remains known for later
    // changes.
    if (!facility.register_key(*hot_key, hot_key_name(kind))) bindings.conflicts.push_back(kind);
    bindings.binding(kind) = ShortcutBinding{std::move(accelerator), *hot_key};
  }
  // One request covers both registrations.
  facility.commit();
  return std::make_shared<ShortcutState>(std::move(bindings));
}

// Only presses act. If both bindings hold the same key, which a stored file can cause at load,
// open is checked first and wins.
void on_global_shortcut(const shell::App& app, const shell::HotKey& key, shell::HotKeyState state) {
  if (state != shell::HotKeyState::pressed) return;
  std::optional<ShortcutKind> pressed;
  {
    auto bindings = app.state<ShortcutState>().bindings.lock();
    if (bindings->open && bindings->open->hot_key == key)
      pressed = ShortcutKind::open;
    else if (bindings->toggle && bindings->toggle->hot_key == key)
      pressed = ShortcutKind::toggle;
  }
  // The lock's block has ended, so the panel toggle and the event run without "shortcuts lock"
  // held.
  if (pressed == ShortcutKind::open) {
    toggle_panel_on_main_thread(app);
  } else if (pressed == ShortcutKind::toggle) {
    (void)emit_to_panel(app, "toggle-timer");
  }
}

// Off kinds are skipped and their shortcut stays empty. When the facility is unavailable, or the
// kind was refused, the stored text is shown and the kind is listed as a conflict. Otherwise the
// facility's view decides: an accelerator reported by the desktop replaces the stored text; no
// accelerator means taken (a conflict) or unbound. When bound gives nothing, the stored text is
// shown with no flag.
shell::Result<Preferences> preferences(const shell::App& app) {
  auto& facility = app.plugin<shell::GlobalShortcuts>();
  auto bindings = app.state<ShortcutState>().bindings.lock();
  Preferences reply;
  for (ShortcutKind kind : kShortcutKinds) {
    const auto& binding = bindings->binding(kind);
    if (!binding) continue;
    std::string shown = binding->accelerator;
    if (!facility.available() || is_conflict(*bindings, kind)) {
      reply.conflicts.push_back(kind);
    } else if (auto bound = facility.bound(binding->hot_key)) {
      if (bound->accelerator)
        shown = *bound->accelerator;
      else
        (bound->taken ? reply.conflicts : reply.unbound).push_back(kind);
    }
    (kind == ShortcutKind::open ? reply.open_shortcut : reply.toggle_shortcut) = std::move(shown);
  }
  reply.launch_at_login = launch_at_login_enabled(app);
  if (!facility.available()) reply.shortcuts_unavailable = std::string(kUnavailableMessage);
  return reply;
}

namespace {

// Returns with nothing changed when the text does not parse or matches the other kind's key.
// Otherwise the old key is unregistered, the new one registered, the file written and the bindings
// updated, in that order. A failure after the unregister puts the old key back through
// restore_old_key.
shell::Result<void> change_shortcut(const shell::App& app, ShortcutKind kind, std::optional<std::string> accelerator) {
  std::optional<shell::HotKey> new_key;
  if (accelerator) {
    auto parsed = parse_shortcut(app, *accelerator);
    // Parsing happens before the lock is taken, and a failure leaves every state untouched.
    if (!parsed) return shell::fail(parsed.error());
    new_key = *parsed;
  }

  auto& facility = app.plugin<shell::GlobalShortcuts>();
  auto bindings = app.state<ShortcutState>().bindings.lock();
  const auto& other = bindings->binding(other_kind(kind));
  // Compared against the other kind's bound key even if that kind is listed as a conflict.
  if (new_key && other && other->hot_key == *new_key) return shell::fail(std::string(kOtherShortcutMessage));

  // A binding refused at start-up never held its keys; they may be the other kind's, which an
  // unregister would take away.
  std::optional<shell::HotKey> old_key;
  // For a conflicting kind old_key stays empty, so restore_old_key later has nothing to put back.
  if (const auto& current = bindings->binding(kind); current && !is_conflict(*bindings, kind)) {
    old_key = current->hot_key;
    (void)facility.unregister_key(*old_key);
  }
  // The message depends on why: the keys are taken when the facility works, and hot keys are
  // unavailable otherwise.
  if (new_key && !facility.register_key(*new_key, hot_key_name(kind))) {
    restore_old_key(facility, *bindings, kind, old_key);
    return shell::fail(std::string(facility.available() ? kKeysTakenMessage : kUnavailableMessage));
  }

  // Nothing changes live until the file holds the change.
  auto saved = [&]() -> shell::Result<void> {
    // A store that cannot be opened counts as a failed save and is undone the same way.
    auto store = open_preferences_store(app);
    if (!store) return shell::fail(store.error());
    // Writes the kind's key with a JSON string, or with null for off.
    return (*store)->commit(shortcut_store_key(kind), stored_value(accelerator));
  }();
  // The new key is dropped before the old key is registered again, so both are never held for one
  // kind.
  if (!saved) {
    if (new_key) (void)facility.unregister_key(*new_key);
    restore_old_key(facility, *bindings, kind, old_key);
    return saved;
  }

  // Bindings change only after the file holds the change.
  if (new_key)
    bindings->binding(kind) = ShortcutBinding{*accelerator, *new_key};
  else
    bindings->binding(kind).reset();
  // A kind that was a conflict now has its key registered or is off, so it leaves the list.
  std::erase(bindings->conflicts, kind);
  return {};
}

}  // namespace

// The commit runs even after a failure, because an undone change may still have unregistered and
// registered keys.
shell::Result<void> set_shortcut(const shell::App& app, ShortcutKind kind, std::optional<std::string> accelerator) {
  auto changed = change_shortcut(app, kind, std::move(accelerator));
  // One request for the whole change, whichever way it went; a change undone asks for nothing.
  app.plugin<shell::GlobalShortcuts>().commit();
  return changed;
}

// The wait's result is ignored, so an answer and a timeout look the same to the caller. done is
// handed to the facility, which calls it once the desktop answers.
asio::awaitable<void> shortcuts_answered(shell::App app) {
  auto& facility = app.plugin<shell::GlobalShortcuts>();
  (void)co_await shell::wait_for_done(app.runtime(), kDesktopAnswerLimit,
                                      [&facility](std::function<void()> done) { facility.when_answered(std::move(done)); });
}

}  // namespace quorvel
