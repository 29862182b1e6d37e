#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/core/app.h"
#include "shell/objc/runtime.h"

namespace quorvel {

// The handler slots of a QuorvelPanelEvents object, in their order.
enum class PanelEvent : std::size_t {
  did_resign_key = 0,  // windowDidResignKey:
  mouse_entered = 1,
  mouse_exited = 2,
  mouse_moved = 3,
  cursor_update = 4,
  // windowShouldClose: (Alt+F4, a window manager's close): the window stays open when a handler
  // ran; the handler decides what happens instead.
  should_close = 5,
};
inline constexpr std::size_t kPanelEventSlots = 6;

// Called with the method's argument (the notification or the event).
using PanelEventHandler = std::function<void(objc::Id argument)>;

// Failure carries the exception's reason, "unknown exception", or no text for a nil exception.
using StyleMaskResult = std::expected<void, std::optional<std::string>>;

// The NSPanel subclass the "panel" window becomes; made once per process.
objc::Class* register_panel_class();
// The panel's delegate class with its handler slots; made once per process.
objc::Class* register_panel_events_class();

// A new QuorvelPanelEvents object with empty slots. Main thread only: elsewhere it stops with
// "Must be on main thread".
objc::Strong create_panel_events(const shell::App& app);
// Stores `handler` in the slot; a handler stored there before is released.
void set_panel_event_handler(objc::Id events, PanelEvent slot, PanelEventHandler handler);

// setStyleMask: (and the activation flag that goes with bit 128) inside an exception catch.
StyleMaskResult catch_set_style_mask(objc::Id panel, std::uint64_t mask);

}  // namespace quorvel
