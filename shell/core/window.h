#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.h"
#include "shell/core/geometry.h"
#include "shell/core/result.h"
#include "shell/objc/id.h"

namespace shell {

// A web-view window created from the configuration. Main thread only, except `label`.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual const WindowConfig& config() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  // What the page draws: input goes only there, and on a screen without a compositor nothing
  // else of the window shows; no areas: nothing at all. Until the first call, the whole window.
  virtual void set_drawn_areas(DrawnAreas drawn) = 0;
  // The window's native object (an NSWindow in shell/objc), owned by the window; main thread.
  virtual Result<objc::Id> native_window() = 0;
  // Runs a script in the window's page (event delivery).
  virtual void evaluate_script(std::string script) = 0;
};

}  // namespace shell
