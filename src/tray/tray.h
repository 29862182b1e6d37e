#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/tray.h"
#include "shell/objc/id.h"
#include "src/shared/status_item.h"
#include "src/shared/timer_state.h"

namespace quorvel {

// The glyph (44x44 RGBA template PNG) carried inside the executable.
std::span<const std::uint8_t> tray_glyph_png();
// The same glyph as a symbolic SVG (src/tray/quorvel-tray-symbolic.svg), for hosts that
// recolour themed icons to the panel's text colour, under this icon name.
std::string_view tray_symbolic_svg();
inline constexpr std::string_view kTrayIconName = "quorvel-tray-symbolic";

// The setup step's part for the status item: the item with its icon, tooltip, menu and
// handlers, equal-width digits for its clock, then the clock task and the timer poll. Main thread.
shell::Result<void> setup_tray(const shell::App& app);
// The item alone: fails when the icon cannot be decoded or the item cannot be created.
shell::Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::App& app);

// The menu from the shared state as it is now. Takes "session lock", "timer lock" and "update
// lock" one after another, never two at once.
shell::Result<shell::Menu> build_tray_menu(const shell::App& app);
// Builds and sets the menu; errors are dropped. Any thread, but never under an app lock: the
// status item is changed on the main thread and the caller waits for it.
void refresh_tray_menu(const shell::App& app);

// The first row's text when signed in. The caller holds "timer lock".
std::string toggle_label(const TimerState& timer);
// At most 36 characters (Unicode scalar values): longer texts keep 35 and end in "…".
std::string shorten_label(std::string_view text);
// "H:MM:SS", hours without a bound.
std::string clock_text(std::uint64_t elapsed_seconds);

// Shows the running entry's elapsed time as the item's title and in its tooltip, once a second,
// for the rest of the process; both go back when nothing runs. Only changes reach the item.
asio::awaitable<void> tray_clock_task(shell::App app);

// The "update" entry's check when no update is ready: the outcome is stored, then the menu is
// rebuilt.
asio::awaitable<void> tray_update_check_task(shell::App app);

// The status item's handlers; the shell calls them on the main thread.
void on_tray_menu_event(const shell::App& app, const std::string& id);
void on_tray_icon_event(const shell::App& app, const shell::TrayIconEvent& event);

// The first NSStatusBarButton (or subclass) in a view tree, looking at `view` and three levels
// below it; nil when there is none.
objc::Id find_status_bar_button(objc::Id view, int depth);

}  // namespace quorvel
