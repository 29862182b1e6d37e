#pragma once

// AppKit-like base classes on the object runtime. The runtime registers them on first use:
//   NSObject (protocol NSObject), NSException,
//   NSResponder <- NSView <- WKWebView (adopts NSTextInputClient), NSStatusBarButton,
//   NSResponder <- NSWindow <- NSPanel, NSColor, CALayer,
//   protocols NSObject, NSWindowDelegate (adopts NSObject), NSTextInputClient.
// What a window or a view does on screen is the backend's: each window object carries a
// WindowBackend and each view may carry a ViewBackend. The objects keep the AppKit state
// (level, style mask, delegate, view tree...) and tell the backend about each change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/objc/runtime.h"

namespace objc {

namespace style_mask {
inline constexpr std::uint64_t borderless = 0;
inline constexpr std::uint64_t titled = 1;
inline constexpr std::uint64_t closable = 2;
inline constexpr std::uint64_t miniaturizable = 4;
inline constexpr std::uint64_t resizable = 8;
inline constexpr std::uint64_t nonactivating_panel = 128;
}  // namespace style_mask

namespace window_level {
inline constexpr std::int64_t normal = 0;
inline constexpr std::int64_t floating = 3;
inline constexpr std::int64_t status = 25;
}  // namespace window_level

namespace collection_behavior {
inline constexpr std::uint64_t can_join_all_spaces = 1;
inline constexpr std::uint64_t full_screen_auxiliary = 256;
}  // namespace collection_behavior

namespace autoresizing {
inline constexpr std::uint64_t width_sizable = 2;
inline constexpr std::uint64_t height_sizable = 16;
}  // namespace autoresizing

struct Color {
  std::string name;
  double red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
};

// What a view needs from the platform. All calls come on the main thread.
class ViewBackend {
 public:
  virtual ~ViewBackend() = default;
  virtual void set_wants_layer(bool wants) { (void)wants; }
  // The view's layer got a corner radius (points).
  virtual void set_corner_radius(double radius) { (void)radius; }
  virtual void set_autoresizing_mask(std::uint64_t mask) { (void)mask; }
};

// What a window object needs from the platform. All calls come on the main thread. The
// backend tells its window object about a loss of key status with window_did_resign_key.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual bool is_visible() const = 0;
  virtual bool is_key() const = 0;
  // Shown in front without taking keyboard focus and without activating the app.
  virtual void order_front() = 0;
  // Hidden. A key window that is hidden loses key status too (and says so).
  virtual void order_out() = 0;
  // Takes keyboard focus. Only asked when the window answers canBecomeKeyWindow with YES.
  virtual void make_key() = 0;
  virtual void resign_key() = 0;
  // Logical points.
  virtual Size content_size() const = 0;
  virtual void set_content_size(Size size) = 0;

  // Keyboard input goes to `view` (a view of this window), or to the window itself for nil.
  virtual void make_first_responder(Id view) { (void)view; }
  // At or above window_level::floating the window stays above ordinary windows.
  virtual void set_level(std::int64_t level) { (void)level; }
  // collection_behavior::can_join_all_spaces: shown on every workspace.
  virtual void set_collection_behavior(std::uint64_t behavior) { (void)behavior; }
  // May refuse a mask by raising an exception (objc::raise); the window then keeps its mask.
  virtual void set_style_mask(std::uint64_t mask) { (void)mask; }
  // Becoming key does not activate the app.
  virtual void set_prevents_activation(bool prevents) { (void)prevents; }
  virtual void set_opaque(bool opaque) { (void)opaque; }
  virtual void set_background_color(const Color& color) { (void)color; }
  virtual void set_has_shadow(bool has_shadow) { (void)has_shadow; }
  virtual void set_alpha(double alpha) { (void)alpha; }
  virtual void set_ignores_mouse_events(bool ignores) { (void)ignores; }
  virtual void set_accepts_mouse_moved_events(bool accepts) { (void)accepts; }
};

// A window object of class `cls` (NSWindow when nil, else a subclass of it) on `backend`.
Strong make_window(std::shared_ptr<WindowBackend> backend, std::uint64_t style_mask, Class* cls = nullptr);
// A view object of class `cls` (a subclass of NSView) with an optional backend.
Strong make_view(Class* cls, std::shared_ptr<ViewBackend> backend = nullptr);

// None for objects that are not colours.
std::optional<Color> color_value(Id color);

// Sent by a backend when its window stops being key: the delegate hears windowDidResignKey:
// with the window as the argument, when it answers that selector.
void window_did_resign_key(Id window);
// Sent by a backend when the user or the window manager asks to close the window: the
// delegate's windowShouldClose: answer, or true when it has none.
bool window_should_close(Id window);

}  // namespace objc
