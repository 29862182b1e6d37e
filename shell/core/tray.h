#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.h"
#include "shell/core/geometry.h"
#include "shell/core/result.h"

namespace shell {

class App;

struct MenuItem {
  enum class Kind { normal, check, separator };
  Kind kind = Kind::normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // e.g. "CmdOrCtrl+Q"; empty for none

  static MenuItem item(std::string id, std::string text, bool enabled = true,
                       std::string accelerator = {});
  static MenuItem check_item(std::string id, std::string text, bool enabled, bool checked);
  static MenuItem separator();
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState button_state = ButtonState::up;
  std::string id;
};

// What hosts show on hover: a title and a line below it (empty for none).
struct TrayTooltip {
  std::string title;
  std::string description;
  bool operator==(const TrayTooltip&) const = default;
};

// A template icon's shape as a one-colour SVG, which hosts that know icon themes recolour to
// the panel's own text colour; `name` is its icon name and ends in "-symbolic".
struct SymbolicIcon {
  std::string name;
  std::string svg;
};

struct TrayIconConfig {
  std::string id;
  RgbaImage icon;
  bool icon_is_template = false;
  std::optional<SymbolicIcon> symbolic_icon;
  std::string tooltip;  // the tooltip's title at creation
  std::optional<std::string> title;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const App&, const std::string& menu_id)> on_menu_event;
  std::function<void(const App&, const TrayIconEvent&)> on_icon_event;
};

// A status item. Changes are carried out on the main thread; callers elsewhere wait for them.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_menu(Menu menu) = 0;
  virtual Result<void> set_title(std::optional<std::string> title) = 0;
  virtual Result<void> set_tooltip(TrayTooltip tooltip) = 0;
  // Both, as a clock changes them every second; a backend may carry them out as one change.
  virtual Result<void> set_title_and_tooltip(std::optional<std::string> title, TrayTooltip tooltip) {
    if (auto done = set_title(std::move(title)); !done) return done;
    return set_tooltip(std::move(tooltip));
  }
  virtual Result<std::optional<ReportedRect>> rect() = 0;
};

// Decodes a PNG file into straight-alpha RGBA.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace shell
