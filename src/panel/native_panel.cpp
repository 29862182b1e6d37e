/*
 * Turns an existing shell window into a floating panel in place and wraps it in QuorvelPanel,
 * which the native-panel registry holds under the window's label. convert_to_panel swaps the
 * object's runtime class, gives text-input web views a windowLevel answer, makes the content's
 * direct subviews resize with the panel, and registers the wrapper. Most wrapper methods pass
 * straight through as messages to the native panel. set_delegate remembers the delegate the window
 * had before, so that clearing the app's delegate, or revert_to_window, can put it back;
 * revert_to_window also restores the saved class. DelegateChange stops one delegate change from
 * starting while another is running.
 */
#include "src/panel/native_panel.h"

#include <functional>
#include <utility>

#include "shell/core/result.h"

namespace quorvel {

namespace {

using objc::Id;
using objc::msg;
using objc::Strong;

// The total is 18, passed to setAutoresizingMask: on each direct subview of the content view in
// convert_to_panel.
constexpr std::uint64_t kFollowPanelSize = 2 | 16;  // width-sizable + height-sizable

// Depth first, parent before children: the view itself is visited, then each subview's whole tree
// in the order subviews lists them.
void walk_views(Id view, const std::function<void(Id)>& visit) {
  visit(view);
  for (const Strong& subview : msg<std::vector<Strong>>(view, "subviews")) walk_views(subview.get(), visit);
}

// The class that carries the web view's own methods: the one just below WKWebView.
objc::Class* web_view_own_class(Id view) {
  objc::Class* own = objc::object_get_class(view);
  // Walks up from the object's runtime class. The first class whose superclass is named WKWebView
  // is returned; when no ancestor has that name, the object's own class is used.
  for (objc::Class* cls = own; cls; cls = cls->superclass())
    if (cls->superclass() && cls->superclass()->name() == "WKWebView") return cls;
  return own;
}

// Text input asks the view for the level of its window; web views do not answer it themselves.
void add_window_level(Id view) {
  objc::Class* cls = web_view_own_class(view);
  // Nothing is added when the class already responds to windowLevel, whether by its own method, an
  // inherited one or one added by an earlier conversion.
  if (cls->responds_to(objc::sel("windowLevel"))) return;
  // The method goes on the class, so every instance answers. The answer is the level of the view's
  // window, or 0 while the view has no window.
  cls->add_method("windowLevel", [](Id self, objc::Sel, objc::Args) -> objc::Value {
    Strong window = msg<Strong>(self, "window");
    return window ? msg<std::int64_t>(window.get(), "level") : std::int64_t{0};
  });
}

// Marks a delegate change in progress; a nested one is a programming error.
class DelegateChange {
 public:
  // A nested change throws before the flag is touched, so the outer change keeps its mark. The
  // destructor clears the mark on any exit from the outer change, a throw included.
  explicit DelegateChange(bool& changing) : changing_(changing) {
    if (changing_) throw shell::ProgrammingError("the panel's delegate is already being changed");
    changing_ = true;
  }
  DelegateChange(const DelegateChange&) = delete;
  DelegateChange& operator=(const DelegateChange&) = delete;
  ~DelegateChange() { changing_ = false; }

 private:
  // Refers to the panel's changing_delegate_, so this guard must not outlive the panel.
  bool& changing_;
};

}  // namespace

// previous_class may be null; revert_to_window then falls back to NSWindow.
QuorvelPanel::QuorvelPanel(shell::App app, std::string label, Strong panel, objc::Class* previous_class)
    : app_(std::move(app)), label_(std::move(label)), panel_(std::move(panel)), previous_class_(previous_class) {}

// Drops the panel reference first and the current delegate last. The app handle sits in an
// optional so that it can be reset here.
QuorvelPanel::~QuorvelPanel() {
  panel_.reset();
  label_ = std::string();
  remembered_delegate_.reset();
  app_.reset();
  current_delegate_.reset();
}

// Brings the panel to the front without making it key.
void QuorvelPanel::show() { msg(panel_.get(), "orderFrontRegardless"); }

// orderOut: takes the panel off screen without closing it.
void QuorvelPanel::hide() { msg(panel_.get(), "orderOut:", nullptr); }

std::shared_ptr<shell::Window> QuorvelPanel::revert_to_window() {
  // Leaving the registry comes first. When the label is not registered, nothing else changes and
  // null comes back, so a second call leaves the window as it is.
  std::shared_ptr<shell::NativePanelManager::Panel> removed = app_->plugin<shell::NativePanelManager>().remove(label_);
  if (!removed) return nullptr;
  // An empty Strong gives the window back its remembered delegate, if one was saved, before the
  // class changes back.
  set_delegate(Strong());
  msg(panel_.get(), "setReleasedWhenClosed:", false);
  objc::object_set_class(panel_.get(), previous_class_ ? previous_class_ : objc::get_class("NSWindow"));
  // The shell's window for the same label is looked up again here.
  return app_->window(label_);
}

Id QuorvelPanel::native_panel() const { return panel_.get(); }

const std::string& QuorvelPanel::label() const { return label_; }

// The pointer does not own the panel; it is only valid while some shared_ptr keeps this panel
// alive.
std::any QuorvelPanel::as_any() { return this; }

void QuorvelPanel::set_delegate(Strong delegate) {
  DelegateChange change(changing_delegate_);
  if (delegate) {
    // Only the first app delegate, set while nothing is current or remembered, captures the
    // window's existing delegate. Later changes keep that first capture.
    if (!current_delegate_ && !remembered_delegate_) {
      // The shell's own delegate comes back when the app lets go of the panel.
      if (Strong original = msg<Strong>(panel_.get(), "delegate")) remembered_delegate_ = original;
    }
    // current_delegate_ holds the incoming object strongly, because AppKit does not retain a
    // window's delegate.
    Strong incoming = delegate;
    current_delegate_.reset();
    current_delegate_ = incoming;
    msg(panel_.get(), "setDelegate:", incoming);
    return;
  }
  // With nothing remembered, clearing does nothing: the app's delegate stays current and stays set
  // on the window.
  if (!remembered_delegate_) return;
  // remembered_delegate_ is kept, so every later cycle of setting and clearing brings back the
  // same original delegate.
  current_delegate_.reset();
  msg(panel_.get(), "setDelegate:", remembered_delegate_);
}

bool QuorvelPanel::is_visible() const { return msg<bool>(panel_.get(), "isVisible"); }
bool QuorvelPanel::is_floating_panel() const { return msg<bool>(panel_.get(), "isFloatingPanel"); }
bool QuorvelPanel::becomes_key_only_if_needed() const { return msg<bool>(panel_.get(), "becomesKeyOnlyIfNeeded"); }
bool QuorvelPanel::can_become_key_window() const { return msg<bool>(panel_.get(), "canBecomeKeyWindow"); }
bool QuorvelPanel::can_become_main_window() const { return msg<bool>(panel_.get(), "canBecomeMainWindow"); }
bool QuorvelPanel::hides_on_deactivate() const { return msg<bool>(panel_.get(), "hidesOnDeactivate"); }
void QuorvelPanel::make_key_window() { msg(panel_.get(), "makeKeyWindow"); }
void QuorvelPanel::make_main_window() { msg(panel_.get(), "makeMainWindow"); }
void QuorvelPanel::resign_key_window() { msg(panel_.get(), "resignKeyWindow"); }
void QuorvelPanel::make_key_and_order_front() { msg(panel_.get(), "makeKeyAndOrderFront:", nullptr); }
void QuorvelPanel::order_front_regardless() { msg(panel_.get(), "orderFrontRegardless"); }

// The content view becomes first responder, then the panel is brought to the front without
// activation, then made key. A panel with no content view throws before any of this happens.
void QuorvelPanel::show_and_make_key() {
  Strong content = msg<Strong>(panel_.get(), "contentView");
  if (!content) throw shell::ProgrammingError("the panel has no content view");
  msg(panel_.get(), "makeFirstResponder:", content);
  msg(panel_.get(), "orderFrontRegardless");
  msg(panel_.get(), "makeKeyWindow");
}

void QuorvelPanel::set_level(std::int64_t level) { msg(panel_.get(), "setLevel:", level); }
void QuorvelPanel::set_floating_panel(bool floating) { msg(panel_.get(), "setFloatingPanel:", floating); }
void QuorvelPanel::set_becomes_key_only_if_needed(bool value) {
  msg(panel_.get(), "setBecomesKeyOnlyIfNeeded:", value);
}
void QuorvelPanel::set_hides_on_deactivate(bool value) { msg(panel_.get(), "setHidesOnDeactivate:", value); }
void QuorvelPanel::set_works_when_modal(bool value) { msg(panel_.get(), "setWorksWhenModal:", value); }
void QuorvelPanel::set_alpha_value(double value) { msg(panel_.get(), "setAlphaValue:", value); }
void QuorvelPanel::set_released_when_closed(bool value) { msg(panel_.get(), "setReleasedWhenClosed:", value); }
void QuorvelPanel::set_content_size(double width, double height) {
  msg(panel_.get(), "setContentSize:", objc::Size{width, height});
}
void QuorvelPanel::set_has_shadow(bool value) { msg(panel_.get(), "setHasShadow:", value); }
void QuorvelPanel::set_opaque(bool value) { msg(panel_.get(), "setOpaque:", value); }
void QuorvelPanel::set_accepts_mouse_moved_events(bool value) {
  msg(panel_.get(), "setAcceptsMouseMovedEvents:", value);
}
void QuorvelPanel::set_ignores_mouse_events(bool value) { msg(panel_.get(), "setIgnoresMouseEvents:", value); }
void QuorvelPanel::set_movable_by_window_background(bool value) {
  msg(panel_.get(), "setMovableByWindowBackground:", value);
}
void QuorvelPanel::set_collection_behavior(std::uint64_t behavior) {
  msg(panel_.get(), "setCollectionBehavior:", behavior);
}

Strong QuorvelPanel::content_view() const {
  Strong content = msg<Strong>(panel_.get(), "contentView");
  if (!content) throw shell::ProgrammingError("the panel has no content view");
  return content;
}

void QuorvelPanel::resign_main_window() { msg(panel_.get(), "resignMainWindow"); }

// An Objective-C exception raised while the mask is set comes back as an error result instead of
// propagating.
StyleMaskResult QuorvelPanel::set_style_mask(std::uint64_t mask) { return catch_set_style_mask(panel_.get(), mask); }

StyleMaskResult QuorvelPanel::add_style_mask(std::uint64_t bits) {
  // Bits are only ever added here. For example, a current mask of 1 with bits 128 sets 129.
  auto mask = msg<std::uint64_t>(panel_.get(), "styleMask");
  return catch_set_style_mask(panel_.get(), mask | bits);
}

bool QuorvelPanel::make_first_responder(Id view) { return msg<bool>(panel_.get(), "makeFirstResponder:", view); }

void QuorvelPanel::set_corner_radius(double radius) {
  Strong content = msg<Strong>(panel_.get(), "contentView");
  if (!content) throw shell::ProgrammingError("the panel has no content view");
  // Asking for a layer first gives the view a backing layer to round. Without it, layer may answer
  // nil and the check below throws.
  msg(content.get(), "setWantsLayer:", true);
  Strong layer = msg<Strong>(content.get(), "layer");
  if (!layer) throw shell::ProgrammingError("the panel's content view has no layer");
  msg(layer.get(), "setCornerRadius:", radius);
}

void QuorvelPanel::set_transparent(bool transparent) {
  // Transparent pairs clearColor with setOpaque: false; otherwise the panel gets the window
  // background colour and is opaque.
  Strong color = msg<Strong>(objc::get_class("NSColor"), transparent ? "clearColor" : "windowBackgroundColor");
  if (!color) throw shell::ProgrammingError("NSColor answered no colour");
  msg(panel_.get(), "setBackgroundColor:", color);
  msg(panel_.get(), "setOpaque:", !transparent);
}

shell::Result<std::shared_ptr<QuorvelPanel>> convert_to_panel(const shell::App& app, shell::Window& window) {
  auto native = window.native_window();
  if (!native) return shell::fail("Failed to get NSWindow: " + native.error());
  Id ns_window = *native;
  // Only the class changes; the object and its contents stay.
  objc::Class* previous_class = objc::object_get_class(ns_window);
  objc::object_set_class(ns_window, register_panel_class());
  Strong panel = Strong::retain(ns_window);
  if (!panel) return shell::fail("Failed to retain panel");
  // Sets the floating flag the panel reports to AppKit.
  msg(panel.get(), "setFloatingPanel:", true);
  Strong content = msg<Strong>(panel.get(), "contentView");
  if (!content) throw shell::ProgrammingError("the panel has no content view");
  // Text input asks web views for their window's level.
  if (const objc::Protocol* text_input = objc::get_protocol("NSTextInputClient")) {
    // Every view in the content tree is checked, not only the direct subviews.
    walk_views(content.get(), [&](Id view) {
      if (msg<bool>(view, "conformsToProtocol:", text_input)) add_window_level(view);
    });
  }
  // The web view follows every size change of the panel.
  for (const Strong& subview : msg<std::vector<Strong>>(content.get(), "subviews"))
    msg(subview.get(), "setAutoresizingMask:", kFollowPanelSize);
  // The wrapper keeps its own copies of the app handle and the label.
  auto object = std::make_shared<QuorvelPanel>(app, window.label(), std::move(panel), previous_class);
  // Registering the same label again replaces the earlier wrapper.
  app.plugin<shell::NativePanelManager>().insert(window.label(), object);
  return object;
}

}  // namespace quorvel
