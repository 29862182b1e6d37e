#pragma once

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

// When a visible panel was last ordered out; none before the first such hide. Written only by
// hide_panel_window, read only by toggle_panel, both on the main thread.
struct PanelState {
  shell::Guarded<std::optional<shell::Instant>> hidden_at{"panel lock"};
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
// Logical points; the size is kept within 320..800 x 120..1200 (a NaN passes unchanged).
void apply_panel_size(const shell::App& app, double width, double height);
// Centres the panel under the status item, inside the work area (physical pixels).
shell::Result<void> position_panel_under_tray(const shell::App& app, shell::Window& window);
// The first web view in the view tree, searched to depth 4.
objc::Strong find_web_view(objc::Id view, int depth);

// Asynchronous task: 250 ms, then the hide is posted; hide_panel_window decides.
asio::awaitable<void> hide_panel_later(shell::App app);

// Any thread.
shell::Result<void> emit_to_panel(const shell::App& app, std::string_view event);
std::shared_ptr<QuorvelPanel> get_panel(const shell::App& app);

// The single-instance callback: a second launch shows the first instance's panel.
void on_second_instance(const shell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace quorvel
