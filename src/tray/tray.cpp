/*
 * Builds and keeps up the status item: its icon, menu, tooltip and a title that ticks. setup_tray
 * creates the item with a menu from build_tray_menu and the two event handlers, switches its
 * button to equal-width digits where AppKit objects can be reached, then starts tray_clock_task
 * and the timer poll. Labels come from AppState under "timer lock", which is released before the
 * item is touched. refresh_tray_menu rebuilds the whole menu after sign-in, timer, login-item or
 * update changes. on_tray_menu_event routes each menu id to the panel, the URL opener, the updater
 * or the login item.
 */
#include "src/tray/tray.h"

#include <chrono>
#include <cstdio>

#include "shell/objc/runtime.h"
#include "src/panel/panel_window.h"
#include "src/shared/app_state.h"
#include "src/shared/text.h"
#include "src/tray/timer_poll.h"
#include "src/updates/launch_at_login.h"
#include "src/updates/updates.h"

namespace quorvel {

namespace {

// Counted in Unicode scalar values, not bytes: 35 kept plus the ellipsis makes 36.
constexpr std::size_t kLabelLimit = 36;
constexpr std::string_view kTooltipTitle = "Quorvel";
constexpr auto kClockInterval = std::chrono::seconds(1);
// find_status_bar_button looks at depths 0 through 3 and stops there.
constexpr int kButtonSearchDepth = 3;

// Ready asks for a restart and failed invites a retry; any other kind, or no check yet, offers a
// check.
std::string update_row_text(const std::optional<UpdateCheck>& check) {
  if (check && check->kind == UpdateCheck::Kind::ready) return "Restart to update to Quorvel " + check->version;
  if (check && check->kind == UpdateCheck::Kind::failed) return "The update failed: try again";
  return "Check for updates";
}

// Hosts that show no title (most outside GNOME) keep the running time in the tooltip.
shell::TrayTooltip tray_tooltip(const std::optional<std::string>& clock, const TimerState& timer) {
  // Without a running timer the tooltip is the app's title alone; otherwise the clock and the
  // shortened entry title.
  if (!clock || !timer.running) return {std::string(kTooltipTitle), {}};
  return {*clock, shorten_label(timer.running->title)};
}

bool responds_to(objc::Id object, std::string_view selector) {
  return objc::msg<bool>(object, "respondsToSelector:", objc::sel(selector));
}

// AppKit's button font; the object runtime offers it only where a backend has a real button.
void use_monospaced_digits(objc::Id button) {
  // Every class and selector is checked before any message is sent, so a backend without them gets
  // no call at all.
  objc::Class* font_class = objc::get_class("NSFont");
  if (!font_class || !responds_to(button, "font") || !responds_to(button, "setFont:") ||
      !responds_to(font_class, "monospacedDigitSystemFontOfSize:weight:"))
    return;
  objc::Strong font = objc::msg<objc::Strong>(button, "font");
  // A button with no font passes size 0.0 to the font call.
  double size = font ? objc::msg<double>(font.get(), "pointSize") : 0.0;
  constexpr double kRegularWeight = 0.0;
  objc::Strong digits =
      objc::msg<objc::Strong>(font_class, "monospacedDigitSystemFontOfSize:weight:", size, kRegularWeight);
  objc::msg(button, "setFont:", digits);
}

// Only the first button found, in the order of the configured windows.
void use_monospaced_digits_in_status_bar(const shell::App& app) {
  // Off the main thread nothing is done.
  if (!app.is_main_thread()) return;
  for (const auto& config : app.context().windows) {
    auto window = app.window(config.label);
    if (!window) continue;
    auto native = window->native_window();
    // The native handle can be absent or null; either skips the window.
    if (!native || !*native) continue;
    objc::Strong content = objc::msg<objc::Strong>(*native, "contentView");
    if (!content) continue;
    // Starts at depth 0, so contentView and three levels below it are searched.
    if (objc::Id button = find_status_bar_button(content.get(), 0)) {
      use_monospaced_digits(button);
      return;
    }
  }
}

}  // namespace

// Text of 36 or fewer characters comes back byte for byte, even when it is not valid UTF-8.
// Invalid text is counted after lossy decoding, so replacement characters count as one each. For
// example, a 40-character title keeps 35 characters and adds the ellipsis.
std::string shorten_label(std::string_view text) {
  auto characters = decode_utf8_strict(text);
  if (!characters) characters = decode_utf8_strict(decode_utf8_lossy(text));
  if (characters->size() <= kLabelLimit) return std::string(text);
  std::u32string shortened = characters->substr(0, kLabelLimit - 1);
  shortened += U'\u2026';
  return encode_utf8(shortened);
}

// Running wins over next. The project is shortened separately and appended after a middle dot, so
// a continue label can run past 36 characters.
std::string toggle_label(const TimerState& timer) {
  if (timer.running) return "Stop \u201C" + shorten_label(timer.running->title) + "\u201D";
  if (!timer.next) return "Start a timer";
  std::string label = "Continue \u201C" + shorten_label(timer.next->title) + "\u201D";
  if (timer.next->project) label += " \u00B7 " + shorten_label(*timer.next->project);
  return label;
}

// 3725 seconds gives 1 hour, 2 minutes and 5 seconds, written as 1:02:05. 40 bytes hold the
// largest 64-bit hour count plus :MM:SS.
std::string clock_text(std::uint64_t elapsed) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(elapsed / 3600),
                static_cast<unsigned>(elapsed / 60 % 60), static_cast<unsigned>(elapsed % 60));
  return text;
}

// The label is copied under "timer lock" and the lock is released before the login item and update
// state are queried. Signed out, the first row becomes sign-in and the sign-out row is disabled.
// The version row has an empty id and is disabled.
shell::Result<shell::Menu> build_tray_menu(const shell::App& app) {
  auto& state = app.state<AppState>();
  bool signed_in = is_signed_in(state.session);
  std::string label;
  {
    auto timer = state.timer.lock();
    label = toggle_label(*timer);
  }
  bool launches_at_login = launch_at_login_enabled(app);
  std::optional<UpdateCheck> update = last_update_check(app);

  using shell::MenuItem;
  shell::Menu menu;
  menu.items = {
      signed_in ? MenuItem::item("toggle", label) : MenuItem::item("sign-in", "Sign in to Quorvel\u2026"),
      MenuItem::separator(),
      MenuItem::item("open", "Open Quorvel"),
      MenuItem::check_item("launch-at-login", "Launch at login", true, launches_at_login),
      MenuItem::separator(),
      MenuItem::item("", "Quorvel " + version_text(app), false),
      MenuItem::item("update", update_row_text(update)),
      MenuItem::item("sign-out", "Sign out", signed_in),
      MenuItem::separator(),
      MenuItem::item("quit", "Quit Quorvel", true, "CmdOrCtrl+Q"),
  };
  return menu;
}

// Quietly does nothing before the item exists or when the menu cannot be built.
void refresh_tray_menu(const shell::App& app) {
  auto tray = get_tray_icon(app);
  if (!tray) return;
  auto menu = build_tray_menu(app);
  if (!menu) return;
  (void)tray->set_menu(std::move(*menu));
}

// The starting state, no title and the plain tooltip, matches what create_tray_icon sets, so an
// idle first tick sends nothing.
asio::awaitable<void> tray_clock_task(shell::App app) {
  std::optional<std::string> shown;
  shell::TrayTooltip shown_tooltip{std::string(kTooltipTitle), {}};
  while (true) {
    std::optional<std::string> text;
    shell::TrayTooltip tooltip;
    {
      auto& state = app.state<AppState>();
      auto timer = state.timer.lock();
      shell::Instant now = app.runtime().now();
      // The elapsed time comes from started_at and the runtime clock, so the title advances each
      // second between polls.
      if (timer->running) text = clock_text(elapsed_seconds(timer->running->started_at, now));
      tooltip = tray_tooltip(text, *timer);
    }
    // "timer lock" is released: the item is changed on the main thread while this task waits.
    bool title_changed = text != shown;
    bool tooltip_changed = tooltip != shown_tooltip;
    if (title_changed || tooltip_changed) {
      // Both changes go in one call when both differ; otherwise only the one that changed. The
      // task waits here, so the references captured stay valid.
      co_await app.on_main_thread([&] {
        auto tray = get_tray_icon(app);
        if (!tray) return;
        if (title_changed && tooltip_changed) (void)tray->set_title_and_tooltip(text, tooltip);
        else if (title_changed) (void)tray->set_title(text);
        else (void)tray->set_tooltip(tooltip);
      });
      shown = std::move(text);
      shown_tooltip = std::move(tooltip);
    }
    co_await app.runtime().sleep(kClockInterval);
  }
}

// The menu is rebuilt after the check so the update row shows its outcome.
asio::awaitable<void> tray_update_check_task(shell::App app) {
  co_await run_update_check(app);
  refresh_tray_menu(app);
}

// Ids not listed are ignored, including the version row's empty id. The update row restarts only
// when an update is ready; otherwise it starts a new check in the background.
void on_tray_menu_event(const shell::App& app, const std::string& id) {
  if (id == "open") {
    (void)app.plugin<shell::UrlOpener>().open_url(app.state<AppState>().base_url + "/app");
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "toggle") {
    (void)emit_to_panel(app, "toggle-timer");
  } else if (id == "update") {
    std::optional<UpdateCheck> update = last_update_check(app);
    if (update && update->kind == UpdateCheck::Kind::ready)
      app.restart();
    else
      app.runtime().spawn(tray_update_check_task(app));
  } else if (id == "sign-in") {
    show_panel_on_main_thread(app);
  } else if (id == "sign-out") {
    (void)emit_to_panel(app, "sign-out");
  } else if (id == "launch-at-login") {
    toggle_launch_at_login(app, refresh_tray_menu);
  }
}

// Acts only on the release of a left or middle click. Other buttons are left to the host, because
// menu_on_left_click is false.
void on_tray_icon_event(const shell::App& app, const shell::TrayIconEvent& event) {
  // The middle click too: where the host opens the menu on a left click, it is the only way
  // to the panel with the mouse.
  bool opens_panel = event.button == shell::TrayIconEvent::Button::left ||
                     event.button == shell::TrayIconEvent::Button::middle;
  if (event.kind == shell::TrayIconEvent::Kind::click && opens_panel &&
      event.button_state == shell::TrayIconEvent::ButtonState::up)
    toggle_panel_on_main_thread(app);
}

// Depth-first search in subview order. isKindOfClass matches subclasses too. A nil view, or no
// such class in the runtime, gives nil.
objc::Id find_status_bar_button(objc::Id view, int depth) {
  objc::Class* button_class = objc::get_class("NSStatusBarButton");
  if (!view || !button_class) return nullptr;
  if (objc::msg<bool>(view, "isKindOfClass:", static_cast<objc::Id>(button_class))) return view;
  if (depth >= kButtonSearchDepth) return nullptr;
  for (const auto& subview : objc::msg<std::vector<objc::Strong>>(view, "subviews"))
    if (objc::Id found = find_status_bar_button(subview.get(), depth + 1)) return found;
  return nullptr;
}

// The template PNG serves hosts that tint it, and the symbolic SVG serves hosts that recolour
// themed icons. The first menu is built from the current state.
shell::Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::App& app) {
  auto icon = shell::decode_png(tray_glyph_png());
  if (!icon) return std::unexpected(icon.error());
  shell::TrayIconConfig config;
  config.id = std::string(kTrayId);
  config.icon = std::move(*icon);
  config.icon_is_template = true;
  config.symbolic_icon = shell::SymbolicIcon{std::string(kTrayIconName), std::string(tray_symbolic_svg())};
  config.tooltip = std::string(kTooltipTitle);
  auto menu = build_tray_menu(app);
  if (!menu) return std::unexpected(menu.error());
  config.menu = std::move(*menu);
  // Left clicks reach on_tray_icon_event and toggle the panel instead of opening the menu.
  config.menu_on_left_click = false;
  config.on_icon_event = on_tray_icon_event;
  config.on_menu_event = on_tray_menu_event;
  return app.create_tray(std::move(config));
}

// The item is created before the clock task and the poll start, so their first updates find it. A
// failure at creation returns before either task starts.
shell::Result<void> setup_tray(const shell::App& app) {
  auto tray = create_tray_icon(app);
  if (!tray) return std::unexpected(tray.error());
  use_monospaced_digits_in_status_bar(app);
  app.runtime().spawn(tray_clock_task(app));
  // The shell keeps the item under its id, where everything else finds it.
  tray->reset();
  spawn_timer_poll(app);
  return {};
}

}  // namespace quorvel
