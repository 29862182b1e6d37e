#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/plugins.h"

using XEvent = union _XEvent;

namespace shell::gtk {

// Accelerator texts: modifier names and one key name joined by "+", the key last. Modifiers
// (any case): Control/Ctrl, Alt/Option, Shift, Command/Cmd/Super (the Super key). Keys: A-Z,
// 0-9, F1-F24, Space and - = , . / ; ' [ ] \ `, each naming a place on the keyboard (where a US
// layout has that key), whatever the layout. The key code is the key's place in that table,
// so parsing needs no display.
Result<HotKey> parse_accelerator(std::string_view accelerator);

// The key in the shortcut text of the desktop portal (the XDG shortcuts form), e.g. "CTRL+ALT+k":
// the key symbol a US layout has at the key's place.
std::string portal_trigger(const HotKey& key);

// A desktop's description of the keys it bound ("Ctrl+Alt+K", "Meta+Shift+K"; of several, the
// first) as an accelerator text: the modifiers as this vocabulary names them, in its order, and
// the key by its name here where it has one. None when it names no key.
std::optional<std::string> accelerator_from_trigger(std::string_view description);

// A Wayland session is one that says so, even when GDK runs on XWayland: there an X11 grab sees
// keys only while one of the app's own windows has the focus. `variable` reads the environment.
bool is_wayland_session(const std::function<const char*(const char*)>& variable = [](const char* name) {
  return std::getenv(name);
});

// Global hot keys on X11: a passive grab of each key on the root window (also with Caps Lock
// and Num Lock on), read through a GDK event filter. A key is grabbed at its place, found by
// its XKB key name in the server's keyboard description, and grabbed again when that
// description changes. Grabs are made, dropped and looked at on the main thread; a caller
// elsewhere waits. Keys another client holds are refused. Without an X11 display every registration
// fails.
class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(Handler handler);
  ~X11GlobalShortcuts() override;

  Result<void> initialize(const App& app) override;
  Result<HotKey> parse(std::string_view accelerator) override { return parse_accelerator(accelerator); }
  Result<void> register_key(const HotKey& key, const HotKeyName& name = {}) override;
  Result<void> unregister_key(const HotKey& key) override;
  // A key whose grab a keyboard change cost it (another client holds the keys at their new
  // place, or the keyboard has no such key) fires on no keys until a later change grabs it.
  std::optional<Bound> bound(const HotKey& key) const override;

  // From the GDK filter (main thread). A key event on the root window: true when it was one of
  // the grabbed keys.
  bool on_key_event(unsigned int keycode, unsigned int state, bool pressed);
  bool is_keyboard_change(const XEvent& event) const;
  void on_keyboard_changed();

  struct Grab;

 private:
  Result<void> grab(const HotKey& key);
  Result<void> ungrab(const HotKey& key);
  bool grab_on_server(const Grab& made);
  void ungrab_on_server(const Grab& held);
  void regrab_all();
  void deliver(const HotKey& key, HotKeyState state);

  Handler handler_;
  std::weak_ptr<detail::AppCore> app_;
  // Main thread only.
  std::vector<Grab> grabs_;
  std::vector<unsigned char> key_codes_;  // by place, as the keyboard description has them
  bool filter_installed_ = false;
  int xkb_event_base_ = -1;
  bool regrab_pending_ = false;
  unsigned int regrab_source_ = 0;
};

}  // namespace shell::gtk
