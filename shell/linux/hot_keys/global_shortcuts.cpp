/*
 * Provides global hot keys on X11 and converts hot keys to and from the desktop portal's shortcut
 * texts. Accelerator texts become a HotKey whose key code indexes a fixed table of keyboard
 * places. A grab finds the X key code at that place in the server's XKB description and grabs it
 * on the root window with every Caps Lock and Num Lock combination. A GDK filter turns matching
 * key events into handler calls, and keymap changes schedule one idle pass that grabs every key
 * again at its new code. grabs_, key_codes_ and the re-grab flag are shared by registration, run
 * through the app's run_sync, and by the filter.
 */
#include "shell/linux/hot_keys/global_shortcuts.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace shell::gtk {

namespace {

// A key by its place on the keyboard: the XKB name of that place, which every layout keeps
// (the page names keys by place too), and the key symbol that a US layout puts there, which
// the desktop portal's shortcut texts use.
struct KeyName {
  // The accelerator text of the key, matched ignoring case by the parser and written back by
  // accelerator_from_trigger.
  std::string name;
  // A view into the static place arrays of key_table, which outlive the table.
  std::string_view xkb_name;
  // Used by portal_trigger, and accepted as an alternative spelling by accelerator_from_trigger.
  std::string keysym_name;
};

// Index + 1 is the hot key's key code.
const std::vector<KeyName>& key_table() {
  // Built once. The place arrays follow the same order as the generated names, so letters[i] is
  // the place of 'A' + i and digits[i] the place of '0' + i. Codes run 1–26 for letters, 27–36 for
  // digits, 37–60 for F1–F24 and 61–72 for the rest; reordering changes every stored key code.
  static const std::vector<KeyName> table = [] {
    std::vector<KeyName> keys;
    static constexpr std::string_view letters[26] = {"AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05",
                                                     "AC06", "AD08", "AC07", "AC08", "AC09", "AB07", "AB06",
                                                     "AD09", "AD10", "AD01", "AD04", "AC02", "AD05", "AD07",
                                                     "AB04", "AD02", "AB02", "AD06", "AB01"};
    static constexpr std::string_view digits[10] = {"AE10", "AE01", "AE02", "AE03", "AE04",
                                                    "AE05", "AE06", "AE07", "AE08", "AE09"};
    static constexpr std::string_view function_keys[24] = {
        "FK01", "FK02", "FK03", "FK04", "FK05", "FK06", "FK07", "FK08", "FK09", "FK10", "FK11", "FK12",
        "FK13", "FK14", "FK15", "FK16", "FK17", "FK18", "FK19", "FK20", "FK21", "FK22", "FK23", "FK24"};
    for (int i = 0; i < 26; ++i)
      keys.push_back({std::string(1, static_cast<char>('A' + i)), letters[i], std::string(1, static_cast<char>('a' + i))});
    for (int i = 0; i < 10; ++i) {
      std::string digit(1, static_cast<char>('0' + i));
      keys.push_back({digit, digits[i], digit});
    }
    for (int i = 0; i < 24; ++i) {
      std::string name = "F" + std::to_string(i + 1);
      keys.push_back({name, function_keys[i], name});
    }
    keys.push_back({"Space", "SPCE", "space"});
    keys.push_back({"-", "AE11", "minus"});
    keys.push_back({"=", "AE12", "equal"});
    keys.push_back({",", "AB08", "comma"});
    keys.push_back({".", "AB09", "period"});
    keys.push_back({"/", "AB10", "slash"});
    keys.push_back({";", "AC10", "semicolon"});
    keys.push_back({"'", "AC11", "apostrophe"});
    keys.push_back({"[", "AD11", "bracketleft"});
    keys.push_back({"]", "AD12", "bracketright"});
    keys.push_back({"\\", "BKSL", "backslash"});
    keys.push_back({"`", "TLDE", "grave"});
    return keys;
  }();
  return table;
}

// Only these four modifiers count when matching a press. Example: Ctrl with Num Lock on gives
// ControlMask|Mod2Mask, which masks to ControlMask.
constexpr unsigned int kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Folds case byte by byte, so only single-byte letters fold; strings of different length never
// match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Alt and Option map to Mod1, Command, Cmd and Super to Mod4. An unknown word yields none, and the
// parser then tries it as a key.
std::optional<unsigned int> modifier_from_name(std::string_view name) {
  static const std::pair<std::string_view, unsigned int> names[] = {
      {"Control", ControlMask}, {"Ctrl", ControlMask}, {"Alt", Mod1Mask},     {"Option", Mod1Mask},
      {"Shift", ShiftMask},     {"Command", Mod4Mask}, {"Cmd", Mod4Mask},     {"Super", Mod4Mask},
  };
  for (const auto& [text, mask] : names)
    if (equals_ignoring_case(name, text)) return mask;
  return std::nullopt;
}

// The result is the row index plus one, for example "b" gives 2 and "Space" gives 61; 0 is never
// returned.
std::optional<std::uint8_t> key_code_from_name(std::string_view name) {
  const auto& table = key_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (equals_ignoring_case(name, table[i].name)) return static_cast<std::uint8_t>(i + 1);
  return std::nullopt;
}

// Null when there is no default display or it is not X11; every X call here needs it.
GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

// The modifier bit that Num Lock sets on this server (Mod2 on most).
unsigned int num_lock_mask(Display* display) {
  // Scans the eight modifier rows for Num_Lock's key code, and the last match wins. With no such
  // key code, or no map, the answer falls back to Mod2Mask.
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
  // X matches grab modifiers exactly, so each hot key needs all four lock combinations to fire
  // while Caps Lock or Num Lock is on.
  unsigned int num_lock = num_lock_mask(display);
  return {0, LockMask, num_lock, LockMask | num_lock};
}

// XKB key names are fixed 4-byte fields that need not end in a zero byte, so the length is bounded
// by XkbKeyNameLength before comparing.
bool same_key_name(const char (&held)[XkbKeyNameLength], std::string_view name) {
  return std::string_view(held, strnlen(held, XkbKeyNameLength)) == name;
}

// The X key code at each place of the table, from the server's keyboard description (so also
// with key codes other than the evdev ones); 0 where the keyboard has no such key.
std::vector<KeyCode> key_codes_by_place(Display* display) {
  // Zero everywhere to start, which is also the result for every place when the keyboard
  // description or its names cannot be read.
  std::vector<KeyCode> codes(key_table().size(), 0);
  // No map components are requested; only the names fetched next are used.
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (!keyboard) return codes;
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names &&
      keyboard->names->keys) {
    const XkbNamesRec& names = *keyboard->names;
    // Scans every key code from min to max for the key with this name.
    auto code_of = [&](std::string_view name) -> KeyCode {
      for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
        if (same_key_name(names.keys[code].name, name)) return static_cast<KeyCode>(code);
      return 0;
    };
    for (std::size_t i = 0; i < codes.size(); ++i) {
      std::string_view place = key_table()[i].xkb_name;
      codes[i] = code_of(place);
      // A place not found as a real key name is looked up among the aliases, and the real name it
      // stands for is searched instead; the loop stops once a code is found.
      for (int a = 0; codes[i] == 0 && names.key_aliases && a < names.num_key_aliases; ++a)
        if (same_key_name(names.key_aliases[a].alias, place)) codes[i] = code_of(std::string_view(
                                                                   names.key_aliases[a].real,
                                                                   strnlen(names.key_aliases[a].real, XkbKeyNameLength)));
    }
  }
  // Frees the whole description, names included.
  XkbFreeKeyboard(keyboard, 0, True);
  return codes;
}

// Key events go to on_key_event. A core MappingNotify for the keyboard or modifiers (anything but
// the pointer), or an XKB new-keyboard or map notification, schedules a re-grab; those events
// still pass on to GTK.
GdkFilterReturn filter_root_events(GdkXEvent* native, GdkEvent*, gpointer self) {
  auto* event = static_cast<XEvent*>(native);
  auto* hot_keys = static_cast<X11GlobalShortcuts*>(self);
  if (event->type == KeyPress || event->type == KeyRelease) {
    bool ours = hot_keys->on_key_event(event->xkey.keycode, event->xkey.state, event->type == KeyPress);
    return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }
  if (event->type == MappingNotify && event->xmapping.request != MappingPointer) hot_keys->on_keyboard_changed();
  if (hot_keys->is_keyboard_change(*event)) hot_keys->on_keyboard_changed();
  return GDK_FILTER_CONTINUE;
}

}  // namespace

struct X11GlobalShortcuts::Grab {
  HotKey key;
  KeyCode keycode = 0;  // 0 while the keyboard has no such key
  std::vector<unsigned int> variants;  // the lock modifiers grabbed with it
  bool held = false;  // between a press and its release; auto-repeat presses are dropped
};

// Splits on '+' from left to right: modifiers first, exactly one key last. "Ctrl+Shift+A" gives
// modifiers 5, key code 1 and id (5 << 8) | 1 = 1281. "Ctrl++" fails on its empty part, "A+Ctrl"
// because a token follows the key, and "Ctrl" because it has no key.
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
  key.id = (key.modifiers << 8) | key.key_code;
  return key;
}

// Modifiers come in the fixed order CTRL, ALT, SHIFT, LOGO whatever the accelerator's order,
// followed by the key symbol name: modifiers 5 with key code 1 give "CTRL+SHIFT+a". A key code
// outside the table leaves only the modifiers, each followed by '+'.
std::string portal_trigger(const HotKey& key) {
  static const std::pair<unsigned int, std::string_view> modifiers[] = {
      {ControlMask, "CTRL"}, {Mod1Mask, "ALT"}, {ShiftMask, "SHIFT"}, {Mod4Mask, "LOGO"}};
  std::string trigger;
  for (const auto& [mask, name] : modifiers)
    if (key.modifiers & mask) trigger.append(name).append("+");
  if (key.key_code == 0 || key.key_code > key_table().size()) return trigger;
  return trigger + key_table()[key.key_code - 1].keysym_name;
}

std::optional<std::string> accelerator_from_trigger(std::string_view description) {
  // Modifier names of the desktops' own texts, in the order of accelerator texts.
  struct Modifier {
    std::string_view name;
    std::array<std::string_view, 4> aliases;
  };
  // Index i is bit i of `held`, which also fixes the output order Control, Alt, Shift, Command;
  // empty alias slots are skipped below.
  static constexpr Modifier modifiers[] = {
      {"Control", {"Control", "Ctrl"}},
      {"Alt", {"Alt"}},
      {"Shift", {"Shift"}},
      {"Command", {"Super", "Meta", "Logo", "Command"}},
  };
  // Only the first shortcut of the description counts, the part before ", ", trimmed of spaces at
  // both ends.
  description = description.substr(0, description.find(", "));
  while (!description.empty() && description.front() == ' ') description.remove_prefix(1);
  while (!description.empty() && description.back() == ' ') description.remove_suffix(1);
  if (description.empty()) return std::nullopt;
  // A key that is itself "+" ends in "++".
  std::size_t split = description.size() >= 2 && description.ends_with("++") ? description.size() - 2
                                                                              : description.rfind('+');
  std::string_view key = split == std::string_view::npos ? description : description.substr(split + 1);
  std::string_view rest = split == std::string_view::npos ? std::string_view() : description.substr(0, split);
  unsigned int held = 0;
  while (!rest.empty()) {
    std::size_t plus = rest.find('+');
    std::string_view token = rest.substr(0, plus);
    // Unknown modifier words are ignored, and a modifier named twice only sets its bit again.
    for (std::size_t i = 0; i < std::size(modifiers); ++i)
      for (std::string_view alias : modifiers[i].aliases)
        if (!alias.empty() && equals_ignoring_case(token, alias)) held |= 1u << i;
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
  }
  // A description ending in a single '+', such as "Ctrl+", leaves an empty key and gives none.
  if (key.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < std::size(modifiers); ++i)
    if (held & (1u << i)) text.append(modifiers[i].name).append("+");
  // The key matches either accelerator names or key symbol names, so "space" gives "Space" and
  // "minus" gives "-"; a key not in the table is kept as written. "Ctrl+Shift+A" thus becomes
  // "Control+Shift+A", and "Super++" becomes "Command++".
  for (const KeyName& known : key_table())
    if (equals_ignoring_case(key, known.name) || equals_ignoring_case(key, known.keysym_name)) return text + known.name;
  return text + std::string(key);
}

// The environment lookup is passed in as a function. A non-empty WAYLAND_DISPLAY, or an
// XDG_SESSION_TYPE of exactly "wayland", counts; a null result counts as unset.
bool is_wayland_session(const std::function<const char*(const char*)>& variable) {
  const char* display = variable("WAYLAND_DISPLAY");
  const char* type = variable("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

X11GlobalShortcuts::X11GlobalShortcuts(Handler handler) : handler_(std::move(handler)) {}

// Both the filter and a pending idle re-grab hold a raw `this`, so both are removed before it
// goes.
X11GlobalShortcuts::~X11GlobalShortcuts() {
  if (filter_installed_) gdk_window_remove_filter(nullptr, filter_root_events, this);
  if (regrab_source_) g_source_remove(regrab_source_);
}

// The app is held weakly; later calls lock it first and fail, or do nothing, once it is gone.
Result<void> X11GlobalShortcuts::initialize(const App& app) {
  app_ = app.core();
  return {};
}

// The X work happens in grab, run through the app's run_sync, whose result is returned; the name
// is not used here.
Result<void> X11GlobalShortcuts::register_key(const HotKey& key, const HotKeyName&) {
  auto core = app_.lock();
  if (!core) return fail("the application has gone");
  return App(core).run_sync([&] { return grab(key); });
}

Result<void> X11GlobalShortcuts::unregister_key(const HotKey& key) {
  auto core = app_.lock();
  if (!core) return fail("the application has gone");
  return App(core).run_sync([&] { return ungrab(key); });
}

// Reports only lost grabs. For a registered key whose code is 0 it returns a Bound with an empty
// first value and true; for a working grab or an unregistered key it returns none. The grab list
// is read inside run_sync.
std::optional<GlobalShortcuts::Bound> X11GlobalShortcuts::bound(const HotKey& key) const {
  auto core = app_.lock();
  if (!core) return std::nullopt;
  bool lost = App(core).run_sync([&] {
    return std::ranges::any_of(grabs_, [&](const Grab& g) { return g.key == key && g.keycode == 0; });
  });
  if (!lost) return std::nullopt;
  return Bound{std::nullopt, true};
}

// A duplicate, a key code outside 1–72 or a missing X11 display each fail before any X call.
Result<void> X11GlobalShortcuts::grab(const HotKey& key) {
  if (std::ranges::any_of(grabs_, [&](const Grab& g) { return g.key == key; }))
    return fail("these keys are already registered");
  if (key.key_code == 0 || key.key_code > key_table().size()) return fail("not a key of this facility");
  GdkDisplay* display = x11_display();
  if (!display) return fail("global shortcuts need an X11 display");
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  if (!filter_installed_) {
    // Held keys then repeat as presses alone, which the filter drops, instead of release and
    // press pairs.
    XkbSetDetectableAutoRepeat(xdisplay, True, nullptr);
    // XKB is queried on the first grab. When present, its event base is kept for
    // is_keyboard_change and new-keyboard and map notifications are selected; otherwise only core
    // MappingNotify events lead to re-grabs.
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(xdisplay, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
      constexpr unsigned int changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(xdisplay, XkbUseCoreKbd, changes, changes);
    }
    gdk_window_add_filter(nullptr, filter_root_events, this);
    filter_installed_ = true;
  }
  // The place-to-code table is read from the server once and afterwards refreshed only by
  // regrab_all.
  if (key_codes_.empty()) key_codes_ = key_codes_by_place(xdisplay);
  // key_code was checked to be 1–72, so the index is within the table.
  Grab made{key, key_codes_[key.key_code - 1], lock_variants(xdisplay)};
  // A place this keyboard lacks fails now, rather than recording a grab that could never fire.
  if (made.keycode == 0) return fail("the keyboard has no such key");
  // Recorded only when every lock variant was grabbed.
  if (!grab_on_server(made)) return fail("another application holds these keys");
  grabs_.push_back(std::move(made));
  return {};
}

// Both callers have already checked for an X11 display. On false, whatever part was grabbed has
// been released again, so a failed grab leaves nothing on the server.
bool X11GlobalShortcuts::grab_on_server(const Grab& made) {
  GdkDisplay* display = x11_display();
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  ::Window root = DefaultRootWindow(xdisplay);
  // Another client's grab of the same keys answers BadAccess, reported asynchronously: the
  // trap's pop waits for the server.
  gdk_x11_display_error_trap_push(display);
  // Root-window grabs with owner_events False and asynchronous modes deliver the key to this
  // client whichever window has focus.
  for (unsigned int variant : made.variants)
    XGrabKey(xdisplay, made.keycode, made.key.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
  if (gdk_x11_display_error_trap_pop(display) == 0) return true;
  ungrab_on_server(made);
  return false;
}

// A grab with key code 0 holds nothing on the server, so it is skipped. Errors are trapped and
// ignored because some variants may never have been grabbed.
void X11GlobalShortcuts::ungrab_on_server(const Grab& held) {
  GdkDisplay* display = x11_display();
  if (!display || held.keycode == 0) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  ::Window root = DefaultRootWindow(xdisplay);
  gdk_x11_display_error_trap_push(display);
  for (unsigned int variant : held.variants) XUngrabKey(xdisplay, held.keycode, held.key.modifiers | variant, root);
  // Sent now, so the keys are free for others as soon as this returns.
  XSync(xdisplay, False);
  gdk_x11_display_error_trap_pop_ignored(display);
}

Result<void> X11GlobalShortcuts::ungrab(const HotKey& key) {
  // The record goes before the server call, so the key is unregistered even without a display.
  auto found = std::ranges::find_if(grabs_, [&](const Grab& g) { return g.key == key; });
  if (found == grabs_.end()) return fail("these keys are not registered");
  Grab removed = std::move(*found);
  grabs_.erase(found);
  ungrab_on_server(removed);
  return {};
}

bool X11GlobalShortcuts::is_keyboard_change(const XEvent& event) const {
  // A negative base means no XKB events are expected. All XKB events share one X event type, and
  // xkb_type tells them apart.
  if (xkb_event_base_ < 0 || event.type != xkb_event_base_ + XkbEventCode) return false;
  int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
  return kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
}

void X11GlobalShortcuts::on_keyboard_changed() {
  // One layout switch sends a burst of notifications; the keys are grabbed again once.
  if (regrab_pending_) return;
  // Stays set until the idle callback's regrab_all clears it; notifications before then add
  // nothing.
  regrab_pending_ = true;
  regrab_source_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* hot_keys = static_cast<X11GlobalShortcuts*>(self);
        // Cleared before regrab_all so the destructor never removes a source that has already run;
        // G_SOURCE_REMOVE makes the callback run once.
        hot_keys->regrab_source_ = 0;
        hot_keys->regrab_all();
        return G_SOURCE_REMOVE;
      },
      this);
}

// A new keyboard description may put the places on other key codes, and Num Lock on another
// modifier: each grab is dropped and made again where its key is now. One that cannot be made
// keeps key code 0, which `bound` reports, and is tried again at the next change.
void X11GlobalShortcuts::regrab_all() {
  // Cleared first, so any notification after this point schedules a new pass.
  regrab_pending_ = false;
  GdkDisplay* display = x11_display();
  // Without an X11 display nothing changes, and the grabs keep their old codes.
  if (!display) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  key_codes_ = key_codes_by_place(xdisplay);
  std::vector<unsigned int> variants = lock_variants(xdisplay);
  for (Grab& held : grabs_) {
    KeyCode keycode = key_codes_[held.key.key_code - 1];
    // A grab whose key code and lock variants are unchanged is left alone, so its key is never
    // briefly free.
    if (keycode == held.keycode && variants == held.variants) continue;
    ungrab_on_server(held);
    held.keycode = keycode;
    held.variants = variants;
    // Its release would come on the new key code, so a press in progress is forgotten rather than
    // left held.
    held.held = false;
    // A place the new keyboard lacks, or keys another client now holds, leave key code 0. X never
    // sends key code 0, so such a grab matches no event until a later change grabs it again.
    if (keycode != 0 && !grab_on_server(held)) held.keycode = 0;
  }
}

// Returns true when the event belongs to a grab, which removes it from GTK. A press must match key
// code and the four counted modifiers, and a repeat while held is swallowed without a call. Each
// branch returns straight after deliver, so the loop never continues after the handler may have
// changed grabs_.
bool X11GlobalShortcuts::on_key_event(unsigned int keycode, unsigned int state, bool pressed) {
  for (Grab& grab : grabs_) {
    if (grab.keycode != keycode) continue;
    if (pressed) {
      if ((state & kModifierMask) != grab.key.modifiers) continue;
      if (grab.held) return true;
      grab.held = true;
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
