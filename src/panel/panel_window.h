#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/core/app.h"
#include "shell/core/lock.h"
#include "shell/core/runtime.h"
#include "shell/objc/runtime.h"
#include "src/panel/native_panel.h"

namespace quorvel {

inline constexpr std::string_view kPanelLabel = "panel";

// The screen edge whose status item the panel stands against.
enum class PanelEdge { top, bottom, left, right };

// What the toggle and the delayed hide go by; main thread.
struct PanelMoments {
  // When a visible panel was last ordered out; none before the first such hide.
  std::optional<shell::Instant> hidden_at;
  // When a toggle last showed the panel: a second click of a double click comes within the
  // reopen guard of it.
  std::optional<shell::Instant> toggled_open_at;
  // Counts every show, so that a delayed hide scheduled before a show leaves the panel alone.
  std::uint64_t shows = 0;
  // The edge that the last "panel-shown" told the page.
  PanelEdge shown_edge = PanelEdge::top;
};

struct PanelState {
  shell::Guarded<PanelMoments> moments{"panel lock"};
};

// The panel's part of the setup step: manages PanelState, converts the "panel" window into the
// floating panel, applies its settings and installs its delegate. Main thread.
shell::Result<void> setup_panel(const shell::App& app);

// Any thread: post the operation to the main thread (at once when already there); a failed
// post is dropped.
void show_panel_on_main_thread(const shell::App& app);
void toggle_panel_on_main_thread(const shell::App& app);
void hide_panel_on_main_thread(const shell::App& app);

// Main thread.
void show_panel(const shell::App& app);
void toggle_panel(const shell::App& app);
void hide_panel_window(const shell::App& app);
void on_panel_resign_key(const shell::App& app);
// The page has just subscribed to "panel-shown" (it loaded anew): a panel already shown tells
// it so again, with the edge, as a show does.
void on_page_listening_for_shows(const shell::App& app);
// Logical points; the size is kept within 320..800 x 120..1200 (a NaN passes unchanged). The
// areas the page draws, when it tells them, take the input and are all that shows; areas told
// from the bottom edge stay there whatever height the window gets.
void apply_panel_size(const shell::App& app, double width, double height,
                      const std::optional<shell::DrawnAreas>& drawn = std::nullopt);
struct PanelPlacement {
  shell::PhysicalPosition at;
  PanelEdge edge = PanelEdge::top;
};

// Places the panel against the status item's edge of the screen, inside the work area
// (physical pixels): below an item at the top, above one at the bottom, beside one at a side.
// Tells the edge (the top one when the panel stays where it is).
shell::Result<PanelEdge> position_panel_under_tray(const shell::App& app, shell::Window& window);
// Where the panel goes on a work area, for the status item's rectangle (none: the work area's
// top-right corner), with `gap` pixels between the two; an item within `edge_band` pixels of
// an edge of the work area is on a bar along that edge.
PanelPlacement place_panel(const shell::PhysicalRect& work_area, const std::optional<shell::PhysicalRect>& item,
                           shell::PhysicalSize panel, std::int64_t gap, std::int64_t edge_band);
// The first web view in the view tree, searched to depth 4.
objc::Strong find_web_view(objc::Id view, int depth);

// Asynchronous task: 250 ms, then the hide is posted unless the panel was shown again since
// the loss of key status (`shows` is the count at that moment); hide_panel_window decides.
asio::awaitable<void> hide_panel_later(shell::App app, std::uint64_t shows);

// Any thread.
shell::Result<void> emit_to_panel(const shell::App& app, std::string_view event, std::string_view payload_json = "null");
std::shared_ptr<QuorvelPanel> get_panel(const shell::App& app);

// The single-instance callback: a second launch shows the first instance's panel.
void on_second_instance(const shell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace quorvel
