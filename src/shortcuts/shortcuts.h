#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/lock.h"
#include "shell/core/plugins.h"

namespace quorvel {

enum class ShortcutKind : std::uint8_t { open = 0, toggle = 1 };
inline constexpr std::array<ShortcutKind, 2> kShortcutKinds{ShortcutKind::open, ShortcutKind::toggle};

// "open" / "toggle", as the page writes them.
std::string_view shortcut_kind_name(ShortcutKind kind);
std::optional<ShortcutKind> shortcut_kind_from_name(std::string_view name);
// "openShortcut" / "toggleShortcut" in the preferences file.
std::string_view shortcut_store_key(ShortcutKind kind);
std::string_view default_accelerator(ShortcutKind kind);
// The kind's name on desktops that list the keys they bind for the app, as the settings say it.
std::string_view shortcut_description(ShortcutKind kind);

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kUnusableKeysMessage = "Quorvel can't use these keys. Choose others.";
inline constexpr std::string_view kOtherShortcutMessage = "The other shortcut uses these keys.";
inline constexpr std::string_view kKeysTakenMessage = "Another app or the desktop uses these keys. Choose others.";
inline constexpr std::string_view kUnavailableMessage = "Global hot keys are not available in this Wayland session.";
// How long a change waits for the desktop, which may be asking the user, before it replies with
// what is known.
inline constexpr std::chrono::seconds kDesktopAnswerLimit{5};

// One kind's hot key: the text as stored or received, and the key it parsed to.
struct ShortcutBinding {
  std::string accelerator;
  shell::HotKey hot_key;
};

struct ShortcutBindings {
  // Kinds whose key the system refused at start-up, open before toggle.
  std::vector<ShortcutKind> conflicts;
  std::optional<ShortcutBinding> open;
  std::optional<ShortcutBinding> toggle;

  std::optional<ShortcutBinding>& binding(ShortcutKind kind) { return kind == ShortcutKind::open ? open : toggle; }
  const std::optional<ShortcutBinding>& binding(ShortcutKind kind) const {
    return kind == ShortcutKind::open ? open : toggle;
  }
};

// The hot keys of the running app, managed once by the setup step.
struct ShortcutState {
  explicit ShortcutState(ShortcutBindings initial) : bindings("shortcuts lock", std::move(initial)) {}
  shell::Guarded<ShortcutBindings> bindings;
};

// The preferences store, built afresh at each use; the facility hands back an open one.
shell::Result<std::shared_ptr<shell::KeyValueStore::Store>> open_preferences_store(const shell::App& app);

// The facility's own message is replaced by the one the settings view shows.
shell::Result<shell::HotKey> parse_shortcut(const shell::App& app, std::string_view accelerator);

// Reads both hot keys from the preferences file and registers them (setup, main thread).
std::shared_ptr<ShortcutState> load_shortcuts(const shell::App& app);

// The one handler of every registered hot key: the open key toggles the panel, the toggle key
// sends "toggle-timer" to the page.
void on_global_shortcut(const shell::App& app, const shell::HotKey& key, shell::HotKeyState state);

// The reply of `preferences`: the keys that really fire (a desktop that binds them for the app
// may have bound others than asked), and the kinds whose keys do not work.
struct Preferences {
  std::optional<std::string> open_shortcut;
  std::optional<std::string> toggle_shortcut;
  bool launch_at_login = false;
  std::vector<ShortcutKind> conflicts;
  // Kinds the desktop has not bound (yet): no other app holds their keys, nothing fires.
  std::vector<ShortcutKind> unbound;
  // Why no hot key can work in this session; none where they can.
  std::optional<std::string> shortcuts_unavailable;
};

shell::Result<Preferences> preferences(const shell::App& app);
// Null `accelerator` turns the kind's hot key off. All or nothing: when the keys are refused or
// the file cannot be written, the keys, the binding and the file stay as they were.
shell::Result<void> set_shortcut(const shell::App& app, ShortcutKind kind, std::optional<std::string> accelerator);
// Resumes once the desktop has answered the changes so far, or after kDesktopAnswerLimit on the
// app's clock. Never holds "shortcuts lock".
asio::awaitable<void> shortcuts_answered(shell::App app);

}  // namespace quorvel
