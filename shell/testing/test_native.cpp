/*
 * Provides an in-memory screen side for window objects. Each request is appended to calls as a
 * short text line, and most are also stored in a plain field that the getters read back.
 * make_test_native_window builds a window over a fresh backend, with a content view holding a web
 * view and a delegate, and takes fields and style mask from the WindowConfig. The backend keeps
 * only a weak reference to its window, which lose_key uses to notify the delegate.
 */
#include "shell/testing/test_native.h"

namespace shell::testing {

namespace {
std::string number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.ends_with('.')) text.pop_back();
  return text;
}
}  // namespace

void TestNativeWindow::order_front() {
  calls.push_back("order_front");
  visible = true;
}

void TestNativeWindow::order_out() {
  calls.push_back("order_out");
  visible = false;
  // A hidden window cannot keep the keyboard.
  if (key) lose_key();
}

void TestNativeWindow::make_key() {
  calls.push_back("make_key");
  key = true;
}

void TestNativeWindow::resign_key() {
  calls.push_back("resign_key");
  // This goes through lose_key, so the delegate hears only when the window was key. Resigning
  // twice logs twice but notifies once.
  lose_key();
}

void TestNativeWindow::set_content_size(objc::Size new_size) {
  calls.push_back("set_content_size " + number(new_size.width) + "x" + number(new_size.height));
  size = new_size;
  // The hook runs after the field is set, so a listener reading content_size sees the new size.
  if (resized) resized(size);
}

void TestNativeWindow::make_first_responder(objc::Id view) {
  // The log gets the view's class name, e.g. "make_first_responder WKWebView", or nil for a null
  // id.
  calls.push_back(std::string("make_first_responder ") + (view ? objc::object_get_class(view)->name() : "nil"));
}

void TestNativeWindow::set_level(std::int64_t value) {
  calls.push_back("set_level " + std::to_string(value));
  level = value;
}

void TestNativeWindow::set_collection_behavior(std::uint64_t value) {
  calls.push_back("set_collection_behavior " + std::to_string(value));
  collection_behavior = value;
}

void TestNativeWindow::set_style_mask(std::uint64_t mask) {
  calls.push_back("set_style_mask " + std::to_string(mask));
  // The hook runs before the mask is stored, so a hook that raises leaves the old style_mask in
  // place while the request stays logged.
  if (on_set_style_mask) on_set_style_mask(mask);
  style_mask = mask;
}

void TestNativeWindow::set_prevents_activation(bool value) {
  calls.push_back(std::string("set_prevents_activation ") + (value ? "yes" : "no"));
  prevents_activation = value;
}

void TestNativeWindow::set_opaque(bool value) {
  calls.push_back(std::string("set_opaque ") + (value ? "yes" : "no"));
  opaque = value;
}

void TestNativeWindow::set_background_color(const objc::Color& color) {
  calls.push_back("set_background_color " + color.name);
  background = color;
}

void TestNativeWindow::set_has_shadow(bool value) {
  calls.push_back(std::string("set_has_shadow ") + (value ? "yes" : "no"));
  has_shadow = value;
}

// Alpha and the two mouse settings are only logged; no field keeps them.
void TestNativeWindow::set_alpha(double value) { calls.push_back("set_alpha " + number(value)); }

void TestNativeWindow::set_ignores_mouse_events(bool value) {
  calls.push_back(std::string("set_ignores_mouse_events ") + (value ? "yes" : "no"));
}

void TestNativeWindow::set_accepts_mouse_moved_events(bool value) {
  calls.push_back(std::string("set_accepts_mouse_moved_events ") + (value ? "yes" : "no"));
}

void TestNativeWindow::lose_key() {
  if (!key) return;
  key = false;
  // key is cleared before the delegate is told. Nothing is sent when the weak reference loads
  // nothing.
  if (objc::Strong object = window.load()) objc::window_did_resign_key(object.get());
}

// Swaps in an empty log, so a second call with no requests in between returns an empty list.
std::vector<std::string> TestNativeWindow::take_calls() { return std::exchange(calls, {}); }

TestNativeWindowTree make_test_native_window(const WindowConfig& config) {
  TestNativeWindowTree tree;
  tree.backend = std::make_shared<TestNativeWindow>();
  tree.backend->visible = config.visible;
  tree.backend->size = {config.width, config.height};
  tree.backend->opaque = !config.transparent;
  tree.backend->has_shadow = config.shadow;
  // Without decorations the mask is borderless alone. With them it is titled, closable and
  // miniaturizable, plus resizable only when config.resizable is set.
  std::uint64_t mask = objc::style_mask::borderless;
  if (config.decorations)
    mask = objc::style_mask::titled | objc::style_mask::closable | objc::style_mask::miniaturizable |
           (config.resizable ? objc::style_mask::resizable : 0);
  tree.backend->style_mask = mask;

  tree.window = objc::make_window(tree.backend, mask);
  // The tree holds the window strongly and the backend only weakly.
  tree.backend->window = objc::Weak(tree.window.get());
  tree.content_view_backend = std::make_shared<TestNativeView>();
  tree.web_view_backend = std::make_shared<TestNativeView>();
  tree.content_view = objc::make_view(objc::get_class("NSView"), tree.content_view_backend);
  tree.web_view = objc::make_view(objc::get_class("WKWebView"), tree.web_view_backend);
  objc::msg(tree.content_view.get(), "addSubview:", tree.web_view);
  objc::msg(tree.window.get(), "setContentView:", tree.content_view);
  // A plain NSObject instance serves as the delegate, kept alive by shell_delegate.
  tree.shell_delegate = objc::msg<objc::Strong>(objc::get_class("NSObject"), "alloc");
  objc::msg(tree.window.get(), "setDelegate:", tree.shell_delegate);
  return tree;
}

}  // namespace shell::testing
