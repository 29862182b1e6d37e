/*
 * Maps the AppKit-like window operations onto a ScreenWindow that it reaches only through a weak
 * pointer, so each call does nothing once that window is gone. It keeps its own key flag.
 * Focus-ins, make_key and outside presses set the flag, and focus_out clears it, telling the
 * window object that it resigned key only when the flag was set. Transparency combines the opaque
 * flag with whether the background colour is translucent.
 */
#include "shell/linux/panel_window/native_window.h"

namespace shell::gtk {

bool GtkNativeWindow::is_visible() const {
  auto window = window_.lock();
  return window && window->is_visible();
}

void GtkNativeWindow::order_front() {
  if (auto window = window_.lock()) window->show_without_focus();
}

void GtkNativeWindow::order_out() {
  if (auto window = window_.lock()) window->hide();
  // X11 may report the focus-out later or not at all for an unmapped window; the loss of key
  // status is told once, here or by the event, whichever comes first.
  focus_out();
}

void GtkNativeWindow::make_key() {
  auto window = window_.lock();
  if (!window) return;
  window->present();
  // A window that kept the input focus while it stopped being key (a press outside it) gets no
  // new focus-in.
  if (window->has_focus()) key_ = true;
}

void GtkNativeWindow::set_prevents_activation(bool prevents) {
  auto window = window_.lock();
  if (!window) return;
  std::weak_ptr<ScreenWindow> weak = window_;
  if (!prevents) window->watch_outside_presses(nullptr);
  else window->watch_outside_presses([this, weak] {
    if (weak.lock()) outside_press();
  });
}

void GtkNativeWindow::outside_press() {
  if (!is_visible()) return;
  // Setting key first makes focus_out report the loss even if no focus-in ever arrived.
  key_ = true;
  focus_out();
}

void GtkNativeWindow::resign_key() { focus_out(); }

void GtkNativeWindow::focus_out() {
  if (!key_) return;
  key_ = false;
  if (objc::Strong window = object.load()) objc::window_did_resign_key(window.get());
}

bool GtkNativeWindow::should_close() {
  objc::Strong window = object.load();
  return !window || objc::window_should_close(window.get());
}

objc::Size GtkNativeWindow::content_size() const {
  auto window = window_.lock();
  // With no window, or no GtkWindow yet, the size is zero by zero.
  if (!window || !window->gtk_window()) return {};
  int width = 0, height = 0;
  gtk_window_get_size(window->gtk_window(), &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

void GtkNativeWindow::set_content_size(objc::Size size) {
  if (auto window = window_.lock()) window->set_content_size(size.width, size.height);
}

void GtkNativeWindow::make_first_responder(objc::Id view) {
  auto window = window_.lock();
  if (!window || !window->gtk_window()) return;
  objc::Strong web = web_view.load();
  // Only the WKWebView object stands for the GTK web view. Any other view, or nil, clears the
  // window's focus widget.
  if (view && web && view == web.get()) gtk_widget_grab_focus(GTK_WIDGET(window->web_view()));
  else gtk_window_set_focus(window->gtk_window(), nullptr);
}

void GtkNativeWindow::set_level(std::int64_t level) {
  if (auto window = window_.lock()) window->set_keep_above(level >= objc::window_level::floating);
}

void GtkNativeWindow::set_collection_behavior(std::uint64_t behavior) {
  if (auto window = window_.lock()) window->set_sticky((behavior & objc::collection_behavior::can_join_all_spaces) != 0);
}

void GtkNativeWindow::set_opaque(bool opaque) {
  opaque_ = opaque;
  apply_transparency();
}

void GtkNativeWindow::set_background_color(const objc::Color& color) {
  // Any alpha below 1 counts as clear, but the window turns transparent only while it is also not
  // opaque.
  clear_background_ = color.alpha < 1.0;
  apply_transparency();
}

void GtkNativeWindow::apply_transparency() {
  if (auto window = window_.lock()) window->set_transparent(!opaque_ && clear_background_);
}

void GtkNativeWindow::set_alpha(double alpha) {
  auto window = window_.lock();
  if (window && window->gtk_window()) gtk_widget_set_opacity(GTK_WIDGET(window->gtk_window()), alpha);
}

}  // namespace shell::gtk
