/*
 * Defines two Objective-C classes at run time, each built once on first use. QuorvelPanel is an
 * NSPanel subclass: its class and its instances answer YES to canBecomeKeyWindow and
 * isFloatingPanel, and it passes mouse messages on to its delegate. QuorvelPanelEvents is an
 * NSObject delegate with one C++ handler slot per event plus a one-byte flag. Each handled
 * selector runs the handler in its slot, and dealloc deletes any handlers left when the flag is
 * set. create_panel_events makes an instance with empty slots, set_panel_event_handler fills or
 * empties a slot, and catch_set_style_mask turns a thrown exception into an error.
 */
#include "src/panel/panel_classes.h"

#include <array>
#include <utility>

#include "shell/core/result.h"

namespace quorvel {

namespace {

using objc::Args;
using objc::Id;
using objc::Sel;
using objc::Strong;
using objc::Value;

// After setStyleMask:, this bit of the applied mask decides whether activation is prevented.
constexpr std::uint64_t kNonactivatingPanelBit = 128;

// The selector at index i runs the handler in slot i, so this order has to follow PanelEvent's
// numbering. handler_method gives the should_close slot its BOOL answer.
constexpr std::array<const char*, kPanelEventSlots> kHandlerSelectors = {
    "windowDidResignKey:", "mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:", "windowShouldClose:"};
// On the panel class these four are forwarded to the delegate. With a QuorvelPanelEvents delegate,
// they reach their handler slots.
constexpr std::array<const char*, 4> kMouseSelectors = {"mouseEntered:", "mouseExited:", "mouseMoved:",
                                                        "cursorUpdate:"};

// A protocol the runtime does not know is skipped without an error.
void add_protocol_if_known(objc::Class* cls, const char* name) {
  if (const objc::Protocol* protocol = objc::get_protocol(name)) cls->add_protocol(protocol);
}

// Where the two instance variables lie in an instance, remembered at registration.
struct EventsLayout {
  objc::Class* cls;
  objc::Ivar slots;
  objc::Ivar drop_flag;
};

const EventsLayout& events_layout();

PanelEventHandler** slots_of(Id events) {
  // Points into the instance's own storage: an array of kPanelEventSlots raw handler pointers,
  // which the instance owns.
  return objc::ivar_pointer<PanelEventHandler*>(events, events_layout().slots);
}

std::uint8_t* drop_flag_of(Id events) {
  return objc::ivar_pointer<std::uint8_t>(events, events_layout().drop_flag);
}

// Puts a running handler back into its slot when it returns (or throws), so a nested call of
// the same method while it runs found the slot empty. A handler stored meanwhile is dropped.
class SlotReturn {
 public:
  SlotReturn(PanelEventHandler*& slot, PanelEventHandler* handler) : slot_(slot), handler_(handler) {}
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;
  ~SlotReturn() {
    // Puts the handler back and deletes what it displaces: null when nothing was stored in the
    // meantime, otherwise the replacement.
    delete std::exchange(slot_, handler_);
  }

 private:
  PanelEventHandler*& slot_;
  PanelEventHandler* handler_;
};

// False when the slot was empty (or its handler is running already).
bool run_handler(Id self, std::size_t slot, Args args) {
  // The handler may drop the last reference to this object; it stays until the slot is back.
  Strong keep = Strong::retain(self);
  PanelEventHandler*& entry = slots_of(self)[slot];
  // Taking the handler out makes a nested call of the same selector find null and return false.
  PanelEventHandler* handler = std::exchange(entry, nullptr);
  if (!handler) return false;
  SlotReturn put_back(entry, handler);
  // The first argument is passed as an object, or nil when the message has none.
  Strong argument = args.empty() ? Strong() : objc::arg<Strong>(args, 0);
  (*handler)(argument.get());
  return true;
}

objc::Imp handler_method(std::size_t slot) {
  // windowShouldClose: answers NO when a handler ran, which keeps the window open. With an empty
  // slot it answers YES and the close goes ahead. The other selectors return nothing.
  if (slot == static_cast<std::size_t>(PanelEvent::should_close))
    return [slot](Id self, Sel, Args args) -> Value { return !run_handler(self, slot, args); };
  return [slot](Id self, Sel, Args args) -> Value {
    run_handler(self, slot, args);
    return {};
  };
}

const EventsLayout& events_layout() {
  // The static initialiser builds and registers the class once, on first use.
  static const EventsLayout layout = [] {
    objc::Class* cls = objc::allocate_class_pair(objc::get_class("NSObject"), "QuorvelPanelEvents");
    if (!cls) throw shell::ProgrammingError("the runtime refused to create the class QuorvelPanelEvents");
    // Handlers are deleted only when drop_flag is set. The captured cls makes the super call start
    // looking above QuorvelPanelEvents, at NSObject's dealloc.
    cls->add_method("dealloc", [cls](Id self, Sel, Args) -> Value {
      if (*drop_flag_of(self)) {
        PanelEventHandler** slots = slots_of(self);
        for (std::size_t i = 0; i < kPanelEventSlots; ++i) delete std::exchange(slots[i], nullptr);
      }
      objc::msg_super(self, cls, "dealloc");
      return {};
    });
    add_protocol_if_known(cls, "NSObject");
    add_protocol_if_known(cls, "NSWindowDelegate");
    for (std::size_t slot = 0; slot < kPanelEventSlots; ++slot)
      cls->add_method(kHandlerSelectors[slot], handler_method(slot));
    // Instance variables have to be added before register_class_pair, because the runtime does not
    // accept them after registration. The offsets are read back once the class is registered.
    cls->add_ivar("ivars", sizeof(PanelEventHandler*) * kPanelEventSlots, alignof(PanelEventHandler*));
    cls->add_ivar("drop_flag", 1, 1);
    objc::register_class_pair(cls);
    return EventsLayout{cls, *cls->ivar("ivars"), *cls->ivar("drop_flag")};
  }();
  return layout;
}

Value answer_yes(Id, Sel, Args) { return true; }

// The panel's mouse messages go to its delegate, when that answers them; AppKit's own
// handling is not wanted here.
Value forward_to_delegate(Id self, Sel cmd, Args args) {
  // A message the delegate does not answer, or one that arrives with no delegate set, is dropped.
  Strong delegate = objc::msg<Strong>(self, "delegate");
  if (delegate && objc::msg<bool>(delegate.get(), "respondsToSelector:", cmd)) objc::send(delegate.get(), cmd, args);
  return {};
}

void set_style_mask_and_activation(Id panel, std::uint64_t mask) {
  objc::msg(panel, "setStyleMask:", mask);
  if (objc::msg<bool>(panel, "respondsToSelector:", objc::sel("_setPreventsActivation:"))) {
    // The mask is read back after setting, and only the bit that actually applied decides
    // _setPreventsActivation:. That message is skipped when the panel does not answer it.
    auto applied = objc::msg<std::uint64_t>(panel, "styleMask");
    objc::msg(panel, "_setPreventsActivation:", (applied & kNonactivatingPanelBit) != 0);
  }
}

}  // namespace

objc::Class* register_panel_class() {
  static objc::Class* const panel_class = [] {
    objc::Class* cls = objc::allocate_class_pair(objc::get_class("NSPanel"), "QuorvelPanel");
    if (!cls) throw shell::ProgrammingError("the runtime refused to create the class QuorvelPanel");
    add_protocol_if_known(cls, "NSObject");
    for (const char* selector : {"canBecomeKeyWindow", "isFloatingPanel"}) {
      // The YES answer goes on both the metaclass and the class, so class-level and instance-level
      // queries agree.
      cls->metaclass()->add_method(selector, answer_yes);
      cls->add_method(selector, answer_yes);
    }
    for (const char* selector : kMouseSelectors) cls->add_method(selector, forward_to_delegate);
    objc::register_class_pair(cls);
    return cls;
  }();
  return panel_class;
}

objc::Class* register_panel_events_class() { return events_layout().cls; }

Strong create_panel_events(const shell::App& app) {
  // Off the main thread this throws before anything is created.
  if (!app.is_main_thread()) throw shell::ProgrammingError("Must be on main thread");
  Strong events = objc::create_instance(register_panel_events_class());
  PanelEventHandler** slots = slots_of(events.get());
  // All slots start empty and the flag starts set, so dealloc deletes whatever handlers are left.
  for (std::size_t i = 0; i < kPanelEventSlots; ++i) slots[i] = nullptr;
  *drop_flag_of(events.get()) = 1;
  // init is looked up above the events class, which runs NSObject's init.
  Strong initialised = objc::msg_super<Strong>(events.get(), register_panel_events_class(), "init");
  if (!initialised) throw shell::ProgrammingError("init of QuorvelPanelEvents answered nil");
  return initialised;
}

void set_panel_event_handler(Id events, PanelEvent slot, PanelEventHandler handler) {
  PanelEventHandler*& entry = slots_of(events)[static_cast<std::size_t>(slot)];
  // A null handler empties the slot, and the previous handler is deleted either way. A handler
  // stored while its own slot's handler is running gets dropped when that handler returns.
  delete std::exchange(entry, handler ? new PanelEventHandler(std::move(handler)) : nullptr);
}

StyleMaskResult catch_set_style_mask(Id panel, std::uint64_t mask) {
  auto caught = objc::catch_exception([&] { set_style_mask_and_activation(panel, mask); });
  // Nothing caught means success. A nil thrown object gives an error with no message. An
  // NSException gives its reason. Anything else gives "unknown exception".
  if (!caught) return {};
  Id thrown = caught->object().get();
  if (!thrown) return std::unexpected(std::optional<std::string>());
  objc::Class* exception_class = objc::get_class("NSException");
  if (exception_class && objc::msg<bool>(thrown, "isKindOfClass:", exception_class)) {
    if (auto reason = objc::msg<std::optional<std::string>>(thrown, "reason"))
      return std::unexpected(std::optional<std::string>(std::move(*reason)));
  }
  return std::unexpected(std::optional<std::string>("unknown exception"));
}

}  // namespace quorvel
