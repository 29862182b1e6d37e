/*
 * Exercises the in-process Objective-C style runtime and its AppKit class set. Covers class
 * chains, protocol conformance, class pairs with instance and class methods, ivar layout, in-place
 * class changes, retain/release with weak references, messages to nil, and exception objects
 * crossing a message send. The NativeWindow fixture then drives a window built on the in-memory
 * backend and checks that key status, delegates, the view tree, layers, colours and style masks
 * reach that backend. Runtime classes registered here stay registered, so each test uses class
 * names of its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/objc/appkit.h"
#include "shell/objc/runtime.h"
#include "shell/testing/test_native.h"

namespace {

using objc::Args;
using objc::Id;
using objc::msg;
using objc::Sel;
using objc::Strong;
using objc::Value;

// Lookup that records a non-fatal failure naming the class but still returns nullptr, so callers
// that go on to dereference must assert first.
objc::Class* cls(std::string_view name) {
  objc::Class* found = objc::get_class(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Sends only alloc, never init; the ivar test relies on alloc handing back zeroed storage.
Strong new_object(std::string_view class_name) { return msg<Strong>(cls(class_name), "alloc"); }

// Each chain is checked exactly: the walk starts at the direct superclass and must end in null
// right after the last listed ancestor, so an extra or missing class in between fails.
TEST(ObjcRuntime, BaseClassesFormTheAppKitChains) {
  struct Chain {
    const char* name;
    std::vector<const char*> ancestors;
  };
  // Ancestors are listed from the direct superclass up to the root.
  const std::vector<Chain> chains = {
      {"NSPanel", {"NSWindow", "NSResponder", "NSObject"}},
      {"WKWebView", {"NSView", "NSResponder", "NSObject"}},
      {"NSStatusBarButton", {"NSView", "NSResponder", "NSObject"}},
      {"NSColor", {"NSObject"}},
      {"CALayer", {"NSObject"}},
      {"NSException", {"NSObject"}},
  };
  for (const auto& chain : chains) {
    objc::Class* c = cls(chain.name);
    ASSERT_NE(c, nullptr);
    objc::Class* up = c->superclass();
    for (const char* ancestor : chain.ancestors) {
      ASSERT_NE(up, nullptr) << chain.name;
      EXPECT_EQ(up->name(), ancestor) << chain.name;
      up = up->superclass();
    }
    // Past the last listed ancestor the root must have no superclass of its own.
    EXPECT_EQ(up, nullptr) << chain.name;
  }

  // Conformance declared on a subclass does not flow upward: WKWebView conforms to
  // NSTextInputClient while its superclass NSView does not.
  const objc::Protocol* text_input = objc::get_protocol("NSTextInputClient");
  const objc::Protocol* delegate = objc::get_protocol("NSWindowDelegate");
  const objc::Protocol* ns_object = objc::get_protocol("NSObject");
  ASSERT_TRUE(text_input && delegate && ns_object);
  EXPECT_TRUE(delegate->includes(ns_object));
  EXPECT_TRUE(cls("WKWebView")->conforms_to(text_input));
  EXPECT_FALSE(cls("NSView")->conforms_to(text_input));
  EXPECT_TRUE(cls("NSView")->conforms_to(ns_object));
  // Unknown names give null rather than throwing.
  EXPECT_EQ(objc::get_protocol("NoSuchProtocol"), nullptr);
  EXPECT_EQ(objc::get_class("NoSuchClass"), nullptr);
}

// Builds RtGreeter with one instance and one class method, then RtLoudGreeter that extends the
// instance method through a super call.
TEST(ObjcRuntime, ClassPairsTakeInstanceAndClassMethodsAndAreRegisteredOnce) {
  objc::Class* base = objc::allocate_class_pair(cls("NSObject"), "RtGreeter");
  ASSERT_NE(base, nullptr);
  // The name is taken while the pair is still being made, and again once it is registered.
  EXPECT_EQ(objc::allocate_class_pair(cls("NSObject"), "RtGreeter"), nullptr);
  // An allocated but unregistered class is not yet visible to lookups.
  EXPECT_EQ(objc::get_class("RtGreeter"), nullptr);
  // Adding a selector already on the class returns false and keeps the first body, which is why
  // the subclass below sees "hello", not "again".
  EXPECT_TRUE(base->add_method("greeting", [](Id, Sel, Args) -> Value { return std::string("hello"); }));
  EXPECT_FALSE(base->add_method("greeting", [](Id, Sel, Args) -> Value { return std::string("again"); }));
  // Class methods are added on the metaclass, not on the class itself.
  EXPECT_TRUE(base->metaclass()->add_method("kind", [](Id, Sel, Args) -> Value { return std::int64_t{7}; }));
  objc::register_class_pair(base);
  EXPECT_EQ(objc::get_class("RtGreeter"), base);
  EXPECT_EQ(objc::allocate_class_pair(cls("NSObject"), "RtGreeter"), nullptr);
  // Built-in class names are refused the same way.
  EXPECT_EQ(objc::allocate_class_pair(cls("NSObject"), "NSWindow"), nullptr);

  objc::Class* derived = objc::allocate_class_pair(base, "RtLoudGreeter");
  // The closure captures the class it is defined on, so the super lookup starts above
  // RtLoudGreeter and reaches base's "hello", giving "hello!".
  derived->add_method("greeting", [derived](Id self, Sel, Args) -> Value {
    return msg_super<std::optional<std::string>>(self, derived, "greeting").value() + "!";
  });
  objc::register_class_pair(derived);

  Strong instance = new_object("RtLoudGreeter");
  EXPECT_EQ(msg<std::optional<std::string>>(instance.get(), "greeting"), "hello!");
  EXPECT_EQ(msg<std::int64_t>(derived, "kind"), 7);  // class methods are inherited by subclasses

  // Instances answer instance methods; the class answers class methods and the root's.
  EXPECT_TRUE(msg<bool>(instance.get(), "respondsToSelector:", objc::sel("greeting")));
  // An instance does not answer a class method.
  EXPECT_FALSE(msg<bool>(instance.get(), "respondsToSelector:", objc::sel("kind")));
  EXPECT_TRUE(msg<bool>(derived, "respondsToSelector:", objc::sel("kind")));
  EXPECT_FALSE(msg<bool>(derived, "respondsToSelector:", objc::sel("greeting")));
  // The class also answers isKindOfClass:, an instance method of the root.
  EXPECT_TRUE(msg<bool>(derived, "respondsToSelector:", objc::sel("isKindOfClass:")));

  EXPECT_TRUE(msg<bool>(instance.get(), "isKindOfClass:", base));
  EXPECT_TRUE(msg<bool>(instance.get(), "isKindOfClass:", cls("NSObject")));
  EXPECT_FALSE(msg<bool>(instance.get(), "isKindOfClass:", cls("NSView")));
  // isKindOfClass: walks the superclasses while isMemberOfClass: wants the exact class, and the
  // instance is an RtLoudGreeter, not an RtGreeter.
  EXPECT_FALSE(msg<bool>(instance.get(), "isMemberOfClass:", base));
}

TEST(ObjcRuntime, ProtocolsAreAdoptedByClassesAndAskedOfInstancesAndClasses) {
  // Registers RtSpeaks as including the NSObject protocol; a second registration of the same name
  // returns null.
  const objc::Protocol* speaks = objc::register_protocol("RtSpeaks", {objc::get_protocol("NSObject")});
  ASSERT_NE(speaks, nullptr);
  EXPECT_EQ(objc::register_protocol("RtSpeaks"), nullptr);
  objc::Class* speaker = objc::allocate_class_pair(cls("NSObject"), "RtSpeaker");
  // Adopting the same protocol twice returns false the second time.
  EXPECT_TRUE(speaker->add_protocol(speaks));
  EXPECT_FALSE(speaker->add_protocol(speaks));
  objc::register_class_pair(speaker);
  // RtSpeakerChild adopts nothing itself and gets its conformance from RtSpeaker.
  objc::Class* child = objc::allocate_class_pair(speaker, "RtSpeakerChild");
  objc::register_class_pair(child);

  Strong instance = new_object("RtSpeakerChild");
  EXPECT_TRUE(msg<bool>(instance.get(), "conformsToProtocol:", speaks));
  EXPECT_TRUE(msg<bool>(child, "conformsToProtocol:", speaks));
  EXPECT_TRUE(msg<bool>(child, "conformsToProtocol:", objc::get_protocol("NSObject")));
  // A plain NSObject instance does not conform.
  EXPECT_FALSE(msg<bool>(new_object("NSObject").get(), "conformsToProtocol:", speaks));
}

// Builds a two-level layout and checks the offsets. With 8-byte pointers: flag at 0 (1 byte),
// slots aligned up to 8 and 24 bytes long, tail at 32, size 34.
TEST(ObjcRuntime, InstanceVariablesGetAnAlignedLayoutAfterTheSuperclassesOnes) {
  objc::Class* base = objc::allocate_class_pair(cls("NSObject"), "RtIvarBase");
  ASSERT_TRUE(base->add_ivar("flag", 1, 1));
  objc::register_class_pair(base);
  // Once the class is registered its layout is fixed, so this add fails.
  EXPECT_FALSE(base->add_ivar("late", 8, 8));  // the layout is fixed at registration

  objc::Class* derived = objc::allocate_class_pair(base, "RtIvarDerived");
  EXPECT_FALSE(derived->add_ivar("flag", 1, 1));  // taken by the superclass
  // Size 4 with alignment 3 is refused and leaves nothing behind; the offsets below assume only
  // flag, slots and tail.
  EXPECT_FALSE(derived->add_ivar("odd", 4, 3));
  ASSERT_TRUE(derived->add_ivar("slots", 3 * sizeof(void*), alignof(void*)));
  ASSERT_TRUE(derived->add_ivar("tail", 2, 2));
  objc::register_class_pair(derived);

  // The root contributes no ivar bytes, so the first ivar starts at 0.
  EXPECT_EQ(derived->ivar("flag")->offset, 0u);
  EXPECT_EQ(derived->ivar("slots")->offset, alignof(void*));
  EXPECT_EQ(derived->ivar("tail")->offset, alignof(void*) + 3 * sizeof(void*));
  // The instance size is the end of the last ivar, not rounded up to the largest alignment: 34,
  // not 40, with 8-byte pointers.
  EXPECT_EQ(derived->instance_size(), alignof(void*) + 3 * sizeof(void*) + 2);
  EXPECT_FALSE(derived->ivar("missing"));

  Strong instance = new_object("RtIvarDerived");
  // ivar_pointer gives a typed pointer at the ivar's offset inside the instance.
  void** slots = objc::ivar_pointer<void*>(instance.get(), *derived->ivar("slots"));
  EXPECT_EQ(slots[0], nullptr);  // fresh instances are zeroed
  EXPECT_EQ(slots[2], nullptr);
  // A void* is larger than tail's 2 bytes, so the typed access throws RuntimeError instead of
  // reading past the ivar.
  EXPECT_THROW(objc::ivar_pointer<void*>(instance.get(), *derived->ivar("tail")), objc::RuntimeError);
}

// RtFancy adds only a method over RtPlain, while RtBigger adds 64 bytes of ivars, which makes the
// two targets differ in size.
TEST(ObjcRuntime, AnObjectChangesItsClassInPlaceAndKeepsItsContents) {
  objc::Class* plain = objc::allocate_class_pair(cls("NSObject"), "RtPlain");
  plain->add_ivar("number", sizeof(int), alignof(int));
  objc::register_class_pair(plain);
  objc::Class* fancy = objc::allocate_class_pair(plain, "RtFancy");
  fancy->add_method("isFancy", [](Id, Sel, Args) -> Value { return true; });
  objc::register_class_pair(fancy);
  objc::Class* bigger = objc::allocate_class_pair(plain, "RtBigger");
  bigger->add_ivar("more", 64, 8);
  objc::register_class_pair(bigger);

  Strong object = new_object("RtPlain");
  *objc::ivar_pointer<int>(object.get(), *plain->ivar("number")) = 42;
  EXPECT_FALSE(msg<bool>(object.get(), "respondsToSelector:", objc::sel("isFancy")));

  // object_set_class returns the previous class.
  EXPECT_EQ(objc::object_set_class(object.get(), fancy), plain);
  EXPECT_EQ(objc::object_get_class(object.get()), fancy);
  EXPECT_TRUE(msg<bool>(object.get(), "isFancy"));
  // The storage is left as it was, so the int written under RtPlain is still 42 under RtFancy.
  EXPECT_EQ(*objc::ivar_pointer<int>(object.get(), *plain->ivar("number")), 42);

  // A class whose instances are larger than the object's storage is refused with RuntimeError.
  EXPECT_THROW(objc::object_set_class(object.get(), bigger), objc::RuntimeError);
  EXPECT_EQ(objc::object_set_class(nullptr, fancy), nullptr);
  EXPECT_EQ(objc::object_get_class(nullptr), nullptr);
}

// The dealloc override counts its runs and re-retains self while deallocating, to show the object
// is still freed only once.
TEST(ObjcRuntime, TheLastReferenceRunsDeallocOnceAndWeakReferencesThenReadNil) {
  // The counter is shared rather than a captured local because the closure stays with RtCounted,
  // which remains registered after the test returns.
  auto deallocs = std::make_shared<int>(0);
  objc::Class* counted = objc::allocate_class_pair(cls("NSObject"), "RtCounted");
  counted->add_method("dealloc", [counted, deallocs](Id self, Sel, Args) -> Value {
    ++*deallocs;
    // References made while deallocating do not bring the object back.
    Strong inside = Strong::retain(self);
    inside.reset();
    // Passes on to the superclass's dealloc after the override's own work.
    objc::msg_super(self, counted, "dealloc");
    return {};
  });
  objc::register_class_pair(counted);

  Strong first = new_object("RtCounted");
  objc::Weak weak(first.get());
  Strong second = first;
  // Two Strong handles to one object give a retain count of 2.
  EXPECT_EQ(first.get()->retain_count(), 2);
  first.reset();
  EXPECT_EQ(*deallocs, 0);
  // A weak load while an owner remains yields that same object.
  EXPECT_EQ(weak.load(), second);
  second.reset();
  EXPECT_EQ(*deallocs, 1);
  // After the last release, dealloc has run exactly once and the weak reference reads nil.
  EXPECT_FALSE(weak.load());
  EXPECT_TRUE(weak == nullptr);
}

TEST(ObjcRuntime, MessagesToNilAnswerZeroAndUnknownSelectorsRaise) {
  // Messages to nil return the zero of the requested type: false, 0 or an empty Strong.
  EXPECT_FALSE(msg<bool>(nullptr, "isVisible"));
  EXPECT_EQ(msg<std::int64_t>(nullptr, "level"), 0);
  EXPECT_FALSE(msg<Strong>(nullptr, "contentView"));

  Strong object = new_object("NSObject");
  // An unrecognized selector raises an NSException object, which catch_exception hands back; it
  // returns an empty result when nothing is thrown.
  auto caught = objc::catch_exception([&] { msg(object.get(), "noSuchMessage:", 1); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(msg<std::optional<std::string>>(caught->object().get(), "name"), "NSInvalidArgumentException");
  EXPECT_EQ(msg<std::optional<std::string>>(caught->object().get(), "reason"),
            "-[NSObject noSuchMessage:]: unrecognized selector sent to instance");
  // Asking for a bool from a method that returns an object is a C++ RuntimeError, not a runtime
  // exception.
  EXPECT_THROW(msg<bool>(object.get(), "class"), objc::RuntimeError);  // an object is not a bool
}

TEST(ObjcRuntime, ExceptionsCarryTheirObjectOutOfAMessageSend) {
  objc::Class* thrower = objc::allocate_class_pair(cls("NSObject"), "RtThrower");
  // The argument picks what is thrown: 0 raises a named NSException with a reason, 1 throws nil,
  // and anything else throws a plain NSObject.
  thrower->add_method("explode:", [](Id, Sel, Args args) -> Value {
    switch (objc::arg<std::int64_t>(args, 0)) {
      case 0: objc::raise("NSInternalInconsistencyException", "it broke");
      case 1: objc::throw_object(nullptr);
      default: objc::throw_object(msg<Strong>(objc::get_class("NSObject"), "alloc").get());
    }
  });
  objc::register_class_pair(thrower);
  Strong object = new_object("RtThrower");

  auto with_reason = objc::catch_exception([&] { msg(object.get(), "explode:", 0); });
  ASSERT_TRUE(with_reason);
  EXPECT_TRUE(msg<bool>(with_reason->object().get(), "isKindOfClass:", cls("NSException")));
  EXPECT_EQ(msg<std::optional<std::string>>(with_reason->object().get(), "reason"), "it broke");
  // what() joins the exception's name and reason after "exception: ".
  EXPECT_STREQ(with_reason->what(), "exception: NSInternalInconsistencyException: it broke");

  auto nil_object = objc::catch_exception([&] { msg(object.get(), "explode:", 1); });
  ASSERT_TRUE(nil_object);
  // Throwing nil still counts as caught, but with an empty object.
  EXPECT_FALSE(nil_object->object());

  auto plain_object = objc::catch_exception([&] { msg(object.get(), "explode:", 2); });
  ASSERT_TRUE(plain_object);
  EXPECT_FALSE(msg<bool>(plain_object->object().get(), "isKindOfClass:", cls("NSException")));

  EXPECT_FALSE(objc::catch_exception([] {}));
}

// A window on the in-memory backend, as the test shell builds it.
struct NativeWindow : ::testing::Test {
  // Hidden, borderless and 480 by 320, so the window starts unable to become key.
  shell::WindowConfig config = [] {
    shell::WindowConfig c;
    c.label = "w";
    c.visible = false;
    c.decorations = false;
    c.width = 480;
    c.height = 320;
    return c;
  }();
  // Holds the native window together with its backend, content view and web view; window below is
  // a borrowed pointer that stays valid while the tree lives.
  shell::testing::TestNativeWindowTree tree = shell::testing::make_test_native_window(config);
  Id window = tree.window.get();
};

// makeKeyAndOrderFront: still orders a borderless window onto the screen, but the key part is
// refused; once the style mask includes titled, makeKeyWindow succeeds.
TEST_F(NativeWindow, ABorderlessWindowCannotBecomeKeyWhileATitledOneCan) {
  EXPECT_FALSE(msg<bool>(window, "canBecomeKeyWindow"));
  msg(window, "makeKeyAndOrderFront:", nullptr);
  EXPECT_TRUE(tree.backend->visible);
  EXPECT_FALSE(tree.backend->key);

  msg(window, "setStyleMask:", objc::style_mask::titled);
  msg(window, "makeKeyWindow");
  EXPECT_TRUE(tree.backend->key);
  EXPECT_TRUE(msg<bool>(window, "isKeyWindow"));
}

// Resigning key reaches the delegate only when it answers windowDidResignKey:, and only on an
// actual change from key to not key.
TEST_F(NativeWindow, HidingAKeyWindowTellsTheDelegateOnlyWhenItAnswers) {
  auto heard = std::make_shared<int>(0);
  objc::Class* listener = objc::allocate_class_pair(cls("NSObject"), "RtResignListener");
  listener->add_method("windowDidResignKey:", [heard](Id, Sel, Args args) -> Value {
    EXPECT_TRUE(objc::arg<Strong>(args, 0));
    ++*heard;
    return {};
  });
  objc::register_class_pair(listener);

  // Sets the backend state directly, so the window starts visible and key without going through a
  // show.
  tree.backend->visible = tree.backend->key = true;
  msg(window, "orderOut:", nullptr);  // the shell's own delegate does not answer: nothing to tell
  EXPECT_FALSE(tree.backend->key);

  Strong delegate = new_object("RtResignListener");
  msg(window, "setDelegate:", delegate);
  tree.backend->visible = tree.backend->key = true;
  msg(window, "orderOut:", nullptr);
  EXPECT_EQ(*heard, 1);
  tree.backend->lose_key();  // not key any more: no second notice
  EXPECT_EQ(*heard, 1);

  // The window does not keep its delegate alive.
  delegate.reset();
  // The window holds its delegate weakly: once the last Strong goes, delegate reads nil.
  EXPECT_FALSE(msg<Strong>(window, "delegate"));
}

// addSubview: gives the inner view the window of its new superview, and removal clears it.
// makeFirstResponder: accepts views inside this window or nil, which hands first-responder status
// to the window itself, and refuses a view from outside.
TEST_F(NativeWindow, TheViewTreeKnowsItsWindowAndOnlyItsViewsTakeTheKeyboard) {
  Strong inner = objc::make_view(cls("NSView"));
  msg(tree.web_view.get(), "addSubview:", inner);
  EXPECT_EQ(msg<Strong>(inner.get(), "window").get(), window);
  EXPECT_EQ(msg<Strong>(inner.get(), "superview"), tree.web_view);

  EXPECT_TRUE(msg<bool>(window, "makeFirstResponder:", tree.web_view));
  EXPECT_EQ(msg<Strong>(window, "firstResponder"), tree.web_view);
  Strong stranger = objc::make_view(cls("NSView"));
  // A refused change keeps the previous first responder and never reaches the backend, which is
  // why take_calls lists only two entries.
  EXPECT_FALSE(msg<bool>(window, "makeFirstResponder:", stranger));
  EXPECT_EQ(msg<Strong>(window, "firstResponder"), tree.web_view);
  EXPECT_TRUE(msg<bool>(window, "makeFirstResponder:", nullptr));
  EXPECT_EQ(msg<Strong>(window, "firstResponder").get(), window);

  msg(inner.get(), "removeFromSuperview");
  EXPECT_FALSE(msg<Strong>(inner.get(), "window"));
  EXPECT_EQ(msg<std::vector<Strong>>(tree.web_view.get(), "subviews").size(), 0u);
  // take_calls also empties the backend's record.
  EXPECT_EQ(tree.backend->take_calls(),
            (std::vector<std::string>{"make_first_responder WKWebView", "make_first_responder nil"}));
}

TEST_F(NativeWindow, LayersColoursAndPanelsReachTheBackend) {
  // A view has no layer until setWantsLayer:YES.
  EXPECT_FALSE(msg<Strong>(tree.content_view.get(), "layer"));
  msg(tree.content_view.get(), "setWantsLayer:", true);
  Strong layer = msg<Strong>(tree.content_view.get(), "layer");
  ASSERT_TRUE(layer);
  // The corner radius set on the layer lands on the content view's backend.
  msg(layer.get(), "setCornerRadius:", 12.0);
  EXPECT_EQ(tree.content_view_backend->corner_radius, 12.0);
  EXPECT_TRUE(tree.content_view_backend->wants_layer);

  msg(window, "setBackgroundColor:", msg<Strong>(cls("NSColor"), "clearColor"));
  // clearColor reaches the backend with alpha 0, while windowBackgroundColor is opaque.
  EXPECT_EQ(tree.backend->background->name, "clearColor");
  EXPECT_EQ(tree.backend->background->alpha, 0.0);
  EXPECT_EQ(objc::color_value(msg<Strong>(cls("NSColor"), "windowBackgroundColor").get())->alpha, 1.0);

  // A borderless NSPanel made on the same backend; setting it floating also raises its level to
  // the floating level, and a panel never becomes main.
  Strong panel = objc::make_window(tree.backend, objc::style_mask::borderless, cls("NSPanel"));
  msg(panel.get(), "setFloatingPanel:", true);
  EXPECT_TRUE(msg<bool>(panel.get(), "isFloatingPanel"));
  EXPECT_EQ(msg<std::int64_t>(panel.get(), "level"), objc::window_level::floating);
  EXPECT_FALSE(msg<bool>(panel.get(), "canBecomeMainWindow"));
}

TEST_F(NativeWindow, ARefusedStyleMaskLeavesTheMaskAsItWas) {
  msg(window, "setStyleMask:", objc::style_mask::titled);
  // The backend hook raises from inside setStyleMask:; the exception is caught below and the mask
  // must still read titled, not 129.
  tree.backend->on_set_style_mask = [](std::uint64_t) { objc::raise("NSInternalInconsistencyException", "no"); };
  auto caught = objc::catch_exception([&] { msg(window, "setStyleMask:", 129); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(msg<std::uint64_t>(window, "styleMask"), objc::style_mask::titled);
}

}  // namespace
