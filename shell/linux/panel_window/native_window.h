#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/objc/appkit.h"

namespace shell::gtk {

// The GtkWindow with its web view as the window object's screen side drives it (the web window
// is one). Main thread.
class ScreenWindow {
 public:
  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool has_focus() const = 0;
  virtual void show_without_focus() = 0;
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual void set_keep_above(bool above) = 0;
  virtual void set_sticky(bool sticky) = 0;
  virtual void set_content_size(double width, double height) = 0;  // logical points
  virtual void set_transparent(bool transparent) = 0;
  // Told of each press outside the shown window; none stops watching.
  virtual void watch_outside_presses(std::function<void()> pressed) = 0;

 protected:
  ~ScreenWindow() = default;
};

// The AppKit-like window object's screen side, on the GtkWindow: order front shows without
// focus, make key presents, order out hides, a level at or above floating keeps it above,
// joining all spaces sticks it, a clear background is the RGBA visual with a transparent web
// view, and a focus-out is the loss of key status.
class GtkNativeWindow final : public objc::WindowBackend {
 public:
  GtkNativeWindow(std::weak_ptr<ScreenWindow> window, bool transparent)
      : window_(std::move(window)), opaque_(!transparent), clear_background_(transparent) {}

  bool is_visible() const override;
  bool is_key() const override { return key_; }
  void order_front() override;
  void order_out() override;
  void make_key() override;
  void resign_key() override;
  objc::Size content_size() const override;
  void set_content_size(objc::Size size) override;
  void make_first_responder(objc::Id view) override;
  void set_level(std::int64_t level) override;
  void set_collection_behavior(std::uint64_t behavior) override;
  void set_opaque(bool opaque) override;
  void set_background_color(const objc::Color& color) override;
  void set_alpha(double alpha) override;
  // A non-activating panel also loses key status at a press anywhere outside it, as a menu
  // does: on many desktops such a press moves no focus.
  void set_prevents_activation(bool prevents) override;

  // From the GtkWindow's focus events.
  void focus_in() { key_ = true; }
  void focus_out();
  // A press outside the shown window, while it prevents activation.
  void outside_press();
  // A close request: the window object's delegate decides; true closes.
  bool should_close();

  objc::Weak object;    // the window object on this backend
  objc::Weak web_view;  // the WKWebView object of its content view

 private:
  void apply_transparency();

  std::weak_ptr<ScreenWindow> window_;
  bool key_ = false;
  bool opaque_;
  bool clear_background_;
};

}  // namespace shell::gtk
