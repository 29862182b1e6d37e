/*
 * Provides global hot keys on X11. Accelerator texts are parsed into a HotKey whose key code
 * indexes a fixed table of key symbols. Registering grabs that key's current X key code on the
 * root window once for every Caps Lock and Num Lock combination. A GDK event filter, installed by
 * the first grab, turns matching presses and releases into handler calls. Registration and removal
 * run through the app's run_sync, and the filter reads and updates the same grab list.
 */
#include "shell/linux/global_shortcuts.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace shell::gtk {

namespace {

// One row of the key table: the accelerator text of a key and the X key symbol it is grabbed by.
struct KeyName {
  std::string_view name;
  KeySym keysym;
};

// Index + 1 is the hot key's key code.
const std::vector<KeyName>& key_table() {
  // Built once, in fixed order: letters are codes 1–26, digits 27–36, F1–F24 37–60, then Space and
  // eleven punctuation keys 61–72. Reordering it changes what every stored key code means.
  static const std::vector<KeyName> table = [] {
    std::vector<KeyName> keys;
    // The names sit in function-local statics because KeyName keeps only a string_view, which must
    // not point into a temporary string.
    static const std::array<std::string, 26> letters = [] {
      std::array<std::string, 26> names;
      for (int i = 0; i < 26; ++i) names[i] = std::string(1, static_cast<char>('A' + i));
      return names;
    }();
    static const std::array<std::string, 10> digits = [] {
      std::array<std::string, 10> names;
      for (int i = 0; i < 10; ++i) names[i] = std::string(1, static_cast<char>('0' + i));
      return names;
    }();
    static const std::array<std::string, 24> function_keys = [] {
      std::array<std::string, 24> names;
      for (int i = 0; i < 24; ++i) names[i] = "F" + std::to_string(i + 1);
      return names;
    }();
    // Letters use lowercase key symbols; XK_a, XK_0 and XK_F1 each start a contiguous keysym
    // range, so adding i reaches the i-th one.
    for (int i = 0; i < 26; ++i) keys.push_back({letters[i], static_cast<KeySym>(XK_a + i)});
    for (int i = 0; i < 10; ++i) keys.push_back({digits[i], static_cast<KeySym>(XK_0 + i)});
    for (int i = 0; i < 24; ++i) keys.push_back({function_keys[i], static_cast<KeySym>(XK_F1 + i)});
    keys.push_back({"Space", XK_space});
    keys.push_back({"-", XK_minus});
    keys.push_back({"=", XK_equal});
    keys.push_back({",", XK_comma});
    keys.push_back({".", XK_period});
    keys.push_back({"/", XK_slash});
    keys.push_back({";", XK_semicolon});
    keys.push_back({"'", XK_apostrophe});
    keys.push_back({"[", XK_bracketleft});
    keys.push_back({"]", XK_bracketright});
    keys.push_back({"\\", XK_backslash});
    keys.push_back({"`", XK_grave});
    return keys;
  }();
  return table;
}

// Only these four modifiers count when matching a press. Example: Ctrl held with Num Lock on gives
// ControlMask|Mod2Mask, which masks to ControlMask.
constexpr unsigned int kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Folds case byte by byte through std::tolower, so only single-byte letters fold; strings of
// different length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Several spellings map to one X modifier: Alt and Option to Mod1, Command, Cmd and Super to Mod4.
// An unknown word yields none, and the parser then tries it as a key.
std::optional<unsigned int> modifier_from_name(std::string_view name) {
  static const std::pair<std::string_view, unsigned int> names[] = {
      {"Control", ControlMask}, {"Ctrl", ControlMask}, {"Alt", Mod1Mask},     {"Option", Mod1Mask},
      {"Shift", ShiftMask},     {"Command", Mod4Mask}, {"Cmd", Mod4Mask},     {"Super", Mod4Mask},
  };
  for (const auto& [text, mask] : names)
    if (equals_ignoring_case(name, text)) return mask;
  return std::nullopt;
}

// Linear search in which the result is the row index plus one, so "b" gives 2, "F1" gives 37 and
// "Space" gives 61; 0 is never returned.
std::optional<std::uint8_t> key_code_from_name(std::string_view name) {
  const auto& table = key_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (equals_ignoring_case(name, table[i].name)) return static_cast<std::uint8_t>(i + 1);
  return std::nullopt;
}

// Null when there is no default display or it is not an X11 one, as under GDK's Wayland backend;
// every X call here needs it.
GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

// The modifier bit that Num Lock sets on this server (Mod2 on most).
unsigned int num_lock_mask(Display* display) {
  // Scans the eight modifier rows of the server's map for Num_Lock's key code, and the last row
  // holding it wins. If Num_Lock has no key code the loop never runs, and that case, like a
  // missing map, falls back to Mod2Mask.
  unsigned int mask = 0;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return Mod2Mask;
  for (int modifier = 0; modifier < 8 && num_lock; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

std::vector<unsigned int> lock_variants(Display* display) {
  unsigned int num_lock = num_lock_mask(display);
  // X matches grab modifiers exactly, so each hot key is grabbed four times, once per Caps
  // Lock/Num Lock combination; otherwise it would stop firing whenever a lock is on.
  return {0, LockMask, num_lock, LockMask | num_lock};
}

// Installed with a null window, so it sees events for all windows; `self` is the
// X11GlobalShortcuts that installed it. Key events that on_key_event claims are removed so GTK
// never handles them, and everything else passes on.
GdkFilterReturn filter_root_events(GdkXEvent* native, GdkEvent*, gpointer self) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  bool ours = static_cast<X11GlobalShortcuts*>(self)->on_key_event(event->xkey.keycode, event->xkey.state,
                                                                    event->type == KeyPress);
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

// A registered hot key as grabbed on the server. The key code and modifiers used at grab time are
// stored so that ungrab releases exactly those, even after the mapping changes.
struct X11GlobalShortcuts::Grab {
  HotKey key;
  KeyCode keycode;
  unsigned int modifiers;
  bool held = false;  // between a press and its release; auto-repeat presses are dropped
};

// Splits on '+' from left to right: any modifiers, then exactly one key, last. Example
// "Ctrl+Shift+A": modifiers ControlMask|ShiftMask = 5, key code 1, id (5 << 8) | 1 = 1281. "" and
// "Ctrl++" fail on an empty part, "A+Ctrl" fails because a token follows the key, and "Ctrl" alone
// has no key; a repeated modifier only sets its bit again.
Result<HotKey> parse_accelerator(std::string_view accelerator) {
  HotKey key;
  std::optional<std::uint8_t> key_code;
  std::string_view rest = accelerator;
  while (true) {
    std::size_t plus = rest.find('+');
    std::string_view token = rest.substr(0, plus);
    if (token.empty()) return fail("an empty part in: " + std::string(accelerator));
    if (key_code) return fail("the key must come last: " + std::string(accelerator));
    if (auto modifier = modifier_from_name(token)) {
      key.modifiers |= *modifier;
    } else if (auto code = key_code_from_name(token)) {
      key_code = code;
    } else {
      return fail("unknown key: " + std::string(token));
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (!key_code) return fail("no key in: " + std::string(accelerator));
  key.key_code = *key_code;
  // Modifiers sit above the 8-bit key code, so hot keys that differ in either get different ids.
  key.id = (key.modifiers << 8) | key.key_code;
  return key;
}

X11GlobalShortcuts::X11GlobalShortcuts(Handler handler) : handler_(std::move(handler)) {}

// The filter holds a raw `this`, so it must go before the object does; the flag is set only once a
// grab has installed it.
X11GlobalShortcuts::~X11GlobalShortcuts() {
  if (filter_installed_) gdk_window_remove_filter(nullptr, filter_root_events, this);
}

// The app is held weakly; later calls lock it first and fail, or do nothing, once it is gone.
Result<void> X11GlobalShortcuts::initialize(const App& app) {
  app_ = app.core();
  return {};
}

Result<void> X11GlobalShortcuts::register_key(const HotKey& key, const HotKeyName&) {
  auto core = app_.lock();
  if (!core) return fail("the application has gone");
  // The X work happens in grab, run through the app's run_sync, and its result is returned as is;
  // the name argument is not used here.
  return App(core).run_sync([&] { return grab(key); });
}

Result<void> X11GlobalShortcuts::unregister_key(const HotKey& key) {
  auto core = app_.lock();
  if (!core) return fail("the application has gone");
  return App(core).run_sync([&] { return ungrab(key); });
}

// Every check comes before any X call: a duplicate, a key code outside 1–72 and a missing X11
// display each fail without touching the server.
Result<void> X11GlobalShortcuts::grab(const HotKey& key) {
  if (std::ranges::any_of(grabs_, [&](const Grab& g) { return g.key == key; }))
    return fail("these keys are already registered");
  if (key.key_code == 0 || key.key_code > key_table().size()) return fail("not a key of this facility");
  GdkDisplay* display = x11_display();
  if (!display) return fail("global shortcuts need an X11 display");
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // The key symbol is looked up in the current keyboard mapping; a layout without it gives 0.
  KeyCode keycode = XKeysymToKeycode(xdisplay, key_table()[key.key_code - 1].keysym);
  if (keycode == 0) return fail("the keyboard has no such key");
  if (!filter_installed_) {
    // Held keys then repeat as presses alone, which the filter drops, instead of release and
    // press pairs.
    XkbSetDetectableAutoRepeat(xdisplay, True, nullptr);
    // Installed once, by the first grab that gets this far; the flag tells the destructor to
    // remove it.
    gdk_window_add_filter(nullptr, filter_root_events, this);
    filter_installed_ = true;
  }

  ::Window root = DefaultRootWindow(xdisplay);
  std::vector<unsigned int> variants = lock_variants(xdisplay);
  // Another client's grab of the same keys answers BadAccess, reported asynchronously: the
  // trap's pop waits for the server.
  gdk_x11_display_error_trap_push(display);
  // Grabs on the root window with owner_events False and asynchronous modes, so the key reaches
  // this client whichever window has focus, while other input keeps flowing.
  for (unsigned int variant : variants)
    XGrabKey(xdisplay, keycode, key.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
  // A non-zero pop means at least one of the variant grabs failed. The ones that succeeded are
  // released synchronously, with errors ignored, so no partial grab is left.
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned int variant : variants) XUngrabKey(xdisplay, keycode, key.modifiers | variant, root);
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return fail("another application holds these keys");
  }
  // Recorded only after every variant was grabbed.
  grabs_.push_back(Grab{key, keycode, key.modifiers});
  return {};
}

// The record is erased before any X call, so the keys count as unregistered even without an X11
// display, in which case success is returned without ungrabbing.
Result<void> X11GlobalShortcuts::ungrab(const HotKey& key) {
  auto found = std::ranges::find_if(grabs_, [&](const Grab& g) { return g.key == key; });
  if (found == grabs_.end()) return fail("these keys are not registered");
  Grab removed = *found;
  grabs_.erase(found);
  GdkDisplay* display = x11_display();
  if (!display) return {};
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  ::Window root = DefaultRootWindow(xdisplay);
  gdk_x11_display_error_trap_push(display);
  for (unsigned int variant : lock_variants(xdisplay))
    XUngrabKey(xdisplay, removed.keycode, removed.modifiers | variant, root);
  // Sent now, so the keys are free for others as soon as this returns.
  XSync(xdisplay, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return {};
}

// Returns true when the event belongs to a grab, which removes it from GTK. A press must match key
// code and the four counted modifiers exactly, with lock bits ignored. A second press while held
// is auto-repeat and is swallowed without a call.
bool X11GlobalShortcuts::on_key_event(unsigned int keycode, unsigned int state, bool pressed) {
  for (Grab& grab : grabs_) {
    if (grab.keycode != keycode) continue;
    if (pressed) {
      if ((state & kModifierMask) != grab.modifiers) continue;
      if (grab.held) return true;
      grab.held = true;
      // Each branch returns straight after deliver, so the loop never continues over grabs_ after
      // the handler may have changed it.
      deliver(grab.key, HotKeyState::pressed);
      return true;
    }
    // The modifiers may already be up when the key comes up.
    if (!grab.held) continue;
    grab.held = false;
    deliver(grab.key, HotKeyState::released);
    return true;
  }
  return false;
}

void X11GlobalShortcuts::deliver(const HotKey& key, HotKeyState state) {
  auto core = app_.lock();
  // Nothing is called once the app is gone or no handler was given; the handler gets a fresh App
  // built around the locked core.
  if (!core || !handler_) return;
  HotKey copy = key;  // the handler may change the grabs
  handler_(App(core), copy, state);
}

}  // namespace shell::gtk
