#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.h"
#include "shell/objc/appkit.h"

namespace shell::testing {

// A view of a test window; it records what the view object asked of it.
class TestNativeView final : public objc::ViewBackend {
 public:
  void set_wants_layer(bool wants) override { wants_layer = wants; }
  void set_corner_radius(double radius) override { corner_radius = radius; }
  void set_autoresizing_mask(std::uint64_t mask) override { autoresizing_mask = mask; }

  bool wants_layer = false;
  double corner_radius = 0;
  std::uint64_t autoresizing_mask = 0;
};

// The in-memory screen side of a window object: visibility, key status and size are plain
// fields that tests read and set; every request is also logged in `calls`.
class TestNativeWindow final : public objc::WindowBackend {
 public:
  bool is_visible() const override { return visible; }
  bool is_key() const override { return key; }
  void order_front() override;
  void order_out() override;
  void make_key() override;
  void resign_key() override;
  objc::Size content_size() const override { return size; }
  void set_content_size(objc::Size new_size) override;
  void make_first_responder(objc::Id view) override;
  void set_level(std::int64_t value) override;
  void set_collection_behavior(std::uint64_t value) override;
  void set_style_mask(std::uint64_t mask) override;
  void set_prevents_activation(bool value) override;
  void set_opaque(bool value) override;
  void set_background_color(const objc::Color& color) override;
  void set_has_shadow(bool value) override;
  void set_alpha(double value) override;
  void set_ignores_mouse_events(bool value) override;
  void set_accepts_mouse_moved_events(bool value) override;

  // The user moved the keyboard focus elsewhere: the window's delegate hears
  // windowDidResignKey:. Nothing happens when the window is not key.
  void lose_key();
  // Calls since the last look, then forgets them.
  std::vector<std::string> take_calls();

  objc::Weak window;  // the window object on this backend
  bool visible = false;
  bool key = false;
  objc::Size size;
  std::int64_t level = 0;
  std::uint64_t collection_behavior = 0;
  std::uint64_t style_mask = 0;
  bool prevents_activation = false;
  bool opaque = true;
  bool has_shadow = true;
  std::optional<objc::Color> background;
  // Set to refuse a style mask: raise an exception from it (objc::raise, objc::throw_object).
  std::function<void(std::uint64_t mask)> on_set_style_mask;
  // Told of each content size change (the test window keeps its pixel size in step).
  std::function<void(objc::Size)> resized;
  std::vector<std::string> calls;
};

// The native side of a test window as the shell makes it: an NSWindow whose content view holds
// one WKWebView, with a delegate of the shell's own.
struct TestNativeWindowTree {
  std::shared_ptr<TestNativeWindow> backend;
  objc::Strong window;
  objc::Strong content_view;
  objc::Strong web_view;
  objc::Strong shell_delegate;
  std::shared_ptr<TestNativeView> content_view_backend;
  std::shared_ptr<TestNativeView> web_view_backend;
};

TestNativeWindowTree make_test_native_window(const WindowConfig& config);

}  // namespace shell::testing
