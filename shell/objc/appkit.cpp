/*
 * Registers a small runtime imitation of AppKit classes (responder, layer, view, web view, status
 * bar button, window, panel and color), whose methods keep their state in a native part attached
 * to each object. A setter stores the value on the part and passes it on to the window or view
 * backend when one is attached. Classes are found by name, so register_appkit has to run before
 * make_window, make_view or messages to these classes, and within it responders and views are
 * registered before windows, which subclass NSResponder. The helpers at the end forward resign-key
 * and should-close events to a window's delegate.
 */
#include "shell/objc/appkit.h"

#include <algorithm>
#include <vector>

namespace objc {

namespace {

// Per-window state behind NSWindow and NSPanel. Fields keep the last value set even without a
// backend, so most getters answer from here and never ask the backend.
struct WindowPart final : NativePart {
  std::shared_ptr<WindowBackend> backend;
  std::int64_t level = window_level::normal;
  std::uint64_t collection_behavior = 0;
  std::uint64_t style_mask = style_mask::titled;
  bool prevents_activation = false;
  bool floating_panel = false;
  bool becomes_key_only_if_needed = false;
  bool hides_on_deactivate = false;
  bool works_when_modal = false;
  double alpha = 1.0;
  bool released_when_closed = true;
  bool has_shadow = true;
  bool opaque = true;
  bool accepts_mouse_moved_events = false;
  bool ignores_mouse_events = false;
  bool movable_by_window_background = false;
  bool main = false;
  Strong background_color;
  Strong content_view;
  Weak delegate;  // a window does not keep its delegate alive
  Weak first_responder;
};

// Subviews are held strongly and the superview weakly, so a parent keeps its children alive but a
// child does not keep its parent.
struct ViewPart final : NativePart {
  std::shared_ptr<ViewBackend> backend;
  std::vector<Strong> subviews;
  Weak superview;
  Weak window;  // set on a window's content view only
  std::uint64_t autoresizing_mask = 0;
  bool wants_layer = false;
  Strong layer;
};

// The view backend is held weakly, so a layer that outlives that backend still stores its radius
// but forwards it nowhere.
struct LayerPart final : NativePart {
  double corner_radius = 0;
  std::weak_ptr<ViewBackend> view;
};

struct ColorPart final : NativePart {
  Color color;
};

// Attaches a fresh Part on first use, so any object can gain one. If the object already carries a
// different kind of part, such as a view asked for window state, the call raises and names the
// receiver's class.
template <class Part>
Part& part_of(Id self) {
  if (!self->native_part()) self->set_native_part(std::make_unique<Part>());
  auto* part = dynamic_cast<Part*>(self->native_part());
  if (!part) throw RuntimeError("-[" + object_get_class(self)->name() + "]: not the kind of object this method needs");
  return *part;
}

WindowPart& window_part(Id self) { return part_of<WindowPart>(self); }
ViewPart& view_part(Id self) { return part_of<ViewPart>(self); }

// A window property kept on the object and passed on to the backend.
template <class T>
void window_property(Class* cls, std::string_view getter, std::string_view setter, T WindowPart::*field,
                     void (WindowBackend::*notify)(T) = nullptr) {
  // The getter reads the stored field. The setter stores first and then calls notify on the
  // backend, skipping the call when notify is null or no backend is attached.
  cls->add_method(getter, [field](Id self, Sel, Args) -> Value { return to_value(window_part(self).*field); });
  cls->add_method(setter, [field, notify](Id self, Sel, Args args) -> Value {
    T value = arg<T>(args, 0);
    WindowPart& part = window_part(self);
    part.*field = value;
    if (notify && part.backend) ((*part.backend).*notify)(value);
    return {};
  });
}

// A null result is reported as a duplicate name, so running registration a second time raises
// here.
Class* new_class(Class* superclass, std::string_view name) {
  Class* cls = allocate_class_pair(superclass, name);
  if (!cls) throw RuntimeError("the base class " + std::string(name) + " exists twice");
  return cls;
}

// Follows superview links up to the topmost ancestor; a view with no superview is its own root.
// Only a content view stores its window, so every descendant finds the window through its root.
Strong root_view(Id view) {
  Strong current = Strong::retain(view);
  while (Strong parent = view_part(current.get()).superview.load()) current = parent;
  return current;
}

// Each class is registered before a later one subclasses it or makes instances of it: NSView
// builds on NSResponder, and setWantsLayer: creates CALayer objects.
void register_responder_and_views(const Protocol* text_input) {
  Class* responder = new_class(get_class("NSObject"), "NSResponder");
  // These mouse-tracking selectors return nothing, so every responder accepts them without a
  // subclass.
  for (const char* mouse : {"mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:"})
    responder->add_method(mouse, [](Id, Sel, Args) -> Value { return {}; });
  register_class_pair(responder);

  Class* layer = new_class(get_class("NSObject"), "CALayer");
  layer->add_method("cornerRadius", [](Id self, Sel, Args) -> Value { return part_of<LayerPart>(self).corner_radius; });
  layer->add_method("setCornerRadius:", [](Id self, Sel, Args args) -> Value {
    auto& part = part_of<LayerPart>(self);
    part.corner_radius = arg<double>(args, 0);
    // The radius reaches the view backend only while that backend still exists.
    if (auto view = part.view.lock()) view->set_corner_radius(part.corner_radius);
    return {};
  });
  register_class_pair(layer);

  Class* view = new_class(responder, "NSView");
  view->add_method("subviews", [](Id self, Sel, Args) -> Value { return view_part(self).subviews; });
  view->add_method("superview", [](Id self, Sel, Args) -> Value { return view_part(self).superview.load(); });
  view->add_method("window", [](Id self, Sel, Args) -> Value {
    return view_part(root_view(self).get()).window.load();
  });
  // Null and the view itself are ignored. The child is first detached from any former parent, so
  // it never sits in two subview lists; adding it again to the same parent moves it to the end.
  view->add_method("addSubview:", [](Id self, Sel, Args args) -> Value {
    Strong child = arg<Strong>(args, 0);
    if (!child || child.get() == self) return {};
    msg(child.get(), "removeFromSuperview");
    view_part(self).subviews.push_back(child);
    view_part(child.get()).superview = Weak(self);
    return {};
  });
  view->add_method("removeFromSuperview", [](Id self, Sel, Args) -> Value {
    // Keeps the view alive while it is erased from its parent's list, which may hold the last
    // strong reference to it.
    Strong keep = Strong::retain(self);
    ViewPart& part = view_part(self);
    if (Strong parent = part.superview.load()) {
      auto& siblings = view_part(parent.get()).subviews;
      siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](const Strong& s) { return s.get() == self; }),
                     siblings.end());
    }
    part.superview = Weak();
    return {};
  });
  view->add_method("autoresizingMask", [](Id self, Sel, Args) -> Value { return view_part(self).autoresizing_mask; });
  view->add_method("setAutoresizingMask:", [](Id self, Sel, Args args) -> Value {
    ViewPart& part = view_part(self);
    part.autoresizing_mask = arg<std::uint64_t>(args, 0);
    if (part.backend) part.backend->set_autoresizing_mask(part.autoresizing_mask);
    return {};
  });
  view->add_method("wantsLayer", [](Id self, Sel, Args) -> Value { return view_part(self).wants_layer; });
  view->add_method("setWantsLayer:", [](Id self, Sel, Args args) -> Value {
    ViewPart& part = view_part(self);
    part.wants_layer = arg<bool>(args, 0);
    // The layer is created once, on the first enable, and bound to whatever backend the view has
    // at that moment. Turning the flag off keeps the layer, but layer reports none until the flag
    // is set again.
    if (part.wants_layer && !part.layer) {
      part.layer = create_instance(get_class("CALayer"));
      part_of<LayerPart>(part.layer.get()).view = part.backend;
    }
    if (part.backend) part.backend->set_wants_layer(part.wants_layer);
    return {};
  });
  view->add_method("layer", [](Id self, Sel, Args) -> Value {
    ViewPart& part = view_part(self);
    return part.wants_layer ? part.layer : Strong();
  });
  register_class_pair(view);

  Class* web_view = new_class(view, "WKWebView");
  // The web view adopts the text input protocol that register_appkit registers before calling
  // here.
  web_view->add_protocol(text_input);
  register_class_pair(web_view);

  register_class_pair(new_class(view, "NSStatusBarButton"));
}

void register_windows() {
  Class* window = new_class(get_class("NSResponder"), "NSWindow");
  window->add_method("isVisible", [](Id self, Sel, Args) -> Value {
    auto& part = window_part(self);
    return part.backend && part.backend->is_visible();
  });
  window->add_method("isKeyWindow", [](Id self, Sel, Args) -> Value {
    auto& part = window_part(self);
    return part.backend && part.backend->is_key();
  });
  window->add_method("orderFrontRegardless", [](Id self, Sel, Args) -> Value {
    if (auto& backend = window_part(self).backend) backend->order_front();
    return {};
  });
  window->add_method("orderOut:", [](Id self, Sel, Args) -> Value {
    if (auto& backend = window_part(self).backend) backend->order_out();
    return {};
  });
  window->add_method("canBecomeKeyWindow", [](Id self, Sel, Args) -> Value {
    // A window without a title bar or resize bar cannot become key unless a subclass says so.
    return (window_part(self).style_mask & (style_mask::titled | style_mask::resizable)) != 0;
  });
  window->add_method("canBecomeMainWindow", [](Id self, Sel, Args) -> Value {
    return (window_part(self).style_mask & style_mask::titled) != 0;
  });
  // Asks canBecomeKeyWindow by message so subclass overrides apply; a window made with an empty
  // style mask is never made key by this base method.
  window->add_method("makeKeyWindow", [](Id self, Sel, Args) -> Value {
    auto backend = window_part(self).backend;
    if (backend && msg<bool>(self, "canBecomeKeyWindow")) backend->make_key();
    return {};
  });
  // The window is ordered front before it is made key.
  window->add_method("makeKeyAndOrderFront:", [](Id self, Sel, Args) -> Value {
    msg(self, "orderFrontRegardless");
    msg(self, "makeKeyWindow");
    return {};
  });
  window->add_method("resignKeyWindow", [](Id self, Sel, Args) -> Value {
    if (auto& backend = window_part(self).backend) backend->resign_key();
    return {};
  });
  // The main flag lives only on the part, and the backend is never told about it.
  window->add_method("isMainWindow", [](Id self, Sel, Args) -> Value { return window_part(self).main; });
  window->add_method("makeMainWindow", [](Id self, Sel, Args) -> Value {
    if (msg<bool>(self, "canBecomeMainWindow")) window_part(self).main = true;
    return {};
  });
  window->add_method("resignMainWindow", [](Id self, Sel, Args) -> Value {
    window_part(self).main = false;
    return {};
  });

  window_property<std::int64_t>(window, "level", "setLevel:", &WindowPart::level, &WindowBackend::set_level);
  window_property<std::uint64_t>(window, "collectionBehavior", "setCollectionBehavior:",
                                 &WindowPart::collection_behavior, &WindowBackend::set_collection_behavior);
  window->add_method("styleMask", [](Id self, Sel, Args) -> Value { return window_part(self).style_mask; });
  window->add_method("setStyleMask:", [](Id self, Sel, Args args) -> Value {
    auto mask = arg<std::uint64_t>(args, 0);
    WindowPart& part = window_part(self);
    if (part.backend) part.backend->set_style_mask(mask);  // a refusal raises before the mask changes
    part.style_mask = mask;
    return {};
  });
  window_property<bool>(window, "_preventsActivation", "_setPreventsActivation:", &WindowPart::prevents_activation,
                        &WindowBackend::set_prevents_activation);
  // Properties registered without a notify member are only stored; the backend never hears of
  // them.
  window_property<bool>(window, "hidesOnDeactivate", "setHidesOnDeactivate:", &WindowPart::hides_on_deactivate);
  window_property<double>(window, "alphaValue", "setAlphaValue:", &WindowPart::alpha, &WindowBackend::set_alpha);
  window_property<bool>(window, "isReleasedWhenClosed", "setReleasedWhenClosed:", &WindowPart::released_when_closed);
  window_property<bool>(window, "hasShadow", "setHasShadow:", &WindowPart::has_shadow, &WindowBackend::set_has_shadow);
  window_property<bool>(window, "isOpaque", "setOpaque:", &WindowPart::opaque, &WindowBackend::set_opaque);
  window_property<bool>(window, "acceptsMouseMovedEvents", "setAcceptsMouseMovedEvents:",
                        &WindowPart::accepts_mouse_moved_events, &WindowBackend::set_accepts_mouse_moved_events);
  window_property<bool>(window, "ignoresMouseEvents", "setIgnoresMouseEvents:", &WindowPart::ignores_mouse_events,
                        &WindowBackend::set_ignores_mouse_events);
  window_property<bool>(window, "isMovableByWindowBackground", "setMovableByWindowBackground:",
                        &WindowPart::movable_by_window_background);

  window->add_method("setContentSize:", [](Id self, Sel, Args args) -> Value {
    if (auto& backend = window_part(self).backend) backend->set_content_size(arg<Size>(args, 0));
    return {};
  });
  window->add_method("backgroundColor", [](Id self, Sel, Args) -> Value { return window_part(self).background_color; });
  // Any object is stored as the background, but only an object carrying a color part reaches the
  // backend. Passing another kind of object changes the getter's answer and leaves the backend as
  // it was.
  window->add_method("setBackgroundColor:", [](Id self, Sel, Args args) -> Value {
    Strong color = arg<Strong>(args, 0);
    WindowPart& part = window_part(self);
    part.background_color = color;
    if (auto value = color_value(color.get()); value && part.backend) part.backend->set_background_color(*value);
    return {};
  });
  window->add_method("contentView", [](Id self, Sel, Args) -> Value { return window_part(self).content_view; });
  // Clears the old content view's window link, detaches the new view from any superview so that it
  // becomes a root, then links it to this window. Setting the same view again leaves it linked,
  // and null empties the window.
  window->add_method("setContentView:", [](Id self, Sel, Args args) -> Value {
    Strong view = arg<Strong>(args, 0);
    WindowPart& part = window_part(self);
    if (part.content_view) view_part(part.content_view.get()).window = Weak();
    if (view) {
      msg(view.get(), "removeFromSuperview");
      view_part(view.get()).window = Weak(self);
    }
    part.content_view = view;
    return {};
  });
  window->add_method("delegate", [](Id self, Sel, Args) -> Value { return window_part(self).delegate.load(); });
  window->add_method("setDelegate:", [](Id self, Sel, Args args) -> Value {
    window_part(self).delegate = Weak(arg<Strong>(args, 0).get());
    return {};
  });
  window->add_method("firstResponder", [](Id self, Sel, Args) -> Value {
    return window_part(self).first_responder.load();
  });
  // Returns false and changes nothing when the responder's window, found through its root view, is
  // another window or none. Null makes the window itself first responder, while the backend is
  // passed null.
  window->add_method("makeFirstResponder:", [](Id self, Sel, Args args) -> Value {
    Strong responder = arg<Strong>(args, 0);
    WindowPart& part = window_part(self);
    if (responder) {
      // Only a view of this window can take over the keyboard.
      Strong owner = msg<Strong>(responder.get(), "window");
      if (owner.get() != self) return false;
    }
    part.first_responder = Weak(responder ? responder.get() : self);
    if (part.backend) part.backend->make_first_responder(responder.get());
    return true;
  });
  register_class_pair(window);

  // NSPanel reuses the window part, so its extra flags sit beside the window's fields.
  Class* panel = new_class(window, "NSPanel");
  panel->add_method("isFloatingPanel", [](Id self, Sel, Args) -> Value { return window_part(self).floating_panel; });
  panel->add_method("setFloatingPanel:", [](Id self, Sel, Args args) -> Value {
    bool floating = arg<bool>(args, 0);
    window_part(self).floating_panel = floating;
    // The level is sent as a message, so it passes through setLevel: and reaches the backend like
    // any other level change.
    msg(self, "setLevel:", floating ? window_level::floating : window_level::normal);
    return {};
  });
  // This override returns false, so makeMainWindow on a panel leaves isMainWindow false.
  panel->add_method("canBecomeMainWindow", [](Id, Sel, Args) -> Value { return false; });
  window_property<bool>(panel, "becomesKeyOnlyIfNeeded", "setBecomesKeyOnlyIfNeeded:",
                        &WindowPart::becomes_key_only_if_needed);
  window_property<bool>(panel, "worksWhenModal", "setWorksWhenModal:", &WindowPart::works_when_modal);
  register_class_pair(panel);
}

// Each call builds a new color object whose value sits in a color part, where color_value reads it
// back.
Strong make_color(Color color) {
  Strong object = create_instance(get_class("NSColor"));
  part_of<ColorPart>(object.get()).color = std::move(color);
  return object;
}

void register_colors() {
  Class* color = new_class(get_class("NSObject"), "NSColor");
  // Class methods are added to the metaclass, so they are sent to NSColor itself.
  color->metaclass()->add_method("clearColor", [](Id, Sel, Args) -> Value {
    return make_color({"clearColor", 0, 0, 0, 0});
  });
  color->metaclass()->add_method("windowBackgroundColor", [](Id, Sel, Args) -> Value {
    return make_color({"windowBackgroundColor", 0.925, 0.925, 0.925, 1});
  });
  color->add_method("alphaComponent", [](Id self, Sel, Args) -> Value { return part_of<ColorPart>(self).color.alpha; });
  register_class_pair(color);
}

}  // namespace

namespace detail {

// The text input protocol is registered before the view classes because WKWebView adopts it, and
// windows follow views because NSWindow subclasses NSResponder.
void register_appkit() {
  const Protocol* ns_object = get_protocol("NSObject");
  register_protocol("NSWindowDelegate", {ns_object});
  const Protocol* text_input = register_protocol("NSTextInputClient");
  register_responder_and_views(text_input);
  register_windows();
  register_colors();
}

}  // namespace detail

// A null class means plain NSWindow, and any other class must descend from it. The backend and
// mask are written straight onto the part, so no backend setter runs for the initial style mask.
Strong make_window(std::shared_ptr<WindowBackend> backend, std::uint64_t mask, Class* cls) {
  Class* window_class = get_class("NSWindow");
  if (!cls) cls = window_class;
  if (!cls->inherits_from(window_class)) throw RuntimeError(cls->name() + " is not a window class");
  Strong window = create_instance(cls);
  WindowPart& part = window_part(window.get());
  part.backend = std::move(backend);
  part.style_mask = mask;
  return window;
}

// Unlike make_window, a null class raises here instead of falling back to a default.
Strong make_view(Class* cls, std::shared_ptr<ViewBackend> backend) {
  if (!cls || !cls->inherits_from(get_class("NSView"))) throw RuntimeError("not a view class");
  Strong view = create_instance(cls);
  view_part(view.get()).backend = std::move(backend);
  return view;
}

// Returns nothing for null or for an object without a color part; unlike part_of it never attaches
// a part.
std::optional<Color> color_value(Id color) {
  auto* part = color ? dynamic_cast<ColorPart*>(color->native_part()) : nullptr;
  if (!part) return std::nullopt;
  return part->color;
}

namespace {
// Sends the selector, with the window as its argument, only when there is a delegate and it
// answers respondsToSelector: with true.
void tell_delegate(Id window, std::string_view selector) {
  Strong delegate = msg<Strong>(window, "delegate");
  if (delegate && msg<bool>(delegate.get(), "respondsToSelector:", sel(selector)))
    msg(delegate.get(), selector, window);
}
}  // namespace

void window_did_resign_key(Id window) { tell_delegate(window, "windowDidResignKey:"); }

// With no delegate, or a delegate that does not implement windowShouldClose:, the window is
// allowed to close.
bool window_should_close(Id window) {
  Strong delegate = msg<Strong>(window, "delegate");
  if (!delegate || !msg<bool>(delegate.get(), "respondsToSelector:", sel("windowShouldClose:"))) return true;
  return msg<bool>(delegate.get(), "windowShouldClose:", window);
}

}  // namespace objc
