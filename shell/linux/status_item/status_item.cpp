#include "shell/linux/status_item/status_item.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gio/gio.h>

#include <filesystem>
#include <future>

#include "shell/core/start_timeline.h"
#include "shell/linux/shared/files.h"
#include "shell/linux/shared/gobject_ref.h"
#include "shell/linux/status_item/colour_scheme.h"
#include "shell/linux/status_item/dbus_menu.h"
#include "shell/linux/status_item/status_item_dbus.h"
#include "shell/linux/status_item/status_item_popup.h"
#include "shell/linux/status_item/status_item_watcher.h"

namespace shell::gtk {

namespace {

// The host's token lets the next window shown take the focus. Only a Wayland display can use
// it; on X11, XWayland included, the window manager's own focus rules apply.
void use_activation_token(const std::string& token) {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
}

// Panels that know the label extension size the label by its guide, so a ticking clock keeps
// its width: the guide is the label with every digit as "0".
std::string label_guide(const std::string& label) {
  std::string guide = label;
  for (char& c : guide)
    if (c >= '0' && c <= '9') c = '0';
  return guide;
}

struct InstalledIcon {
  std::string theme_path;
  std::string name;
};

// Hosts look a themed icon up in the item's IconThemePath as in an icon theme's folder, so the
// SVG goes where a theme keeps scalable status icons. A file that already holds these bytes is
// left alone; one that cannot be written leaves the item with its pixmaps only.
std::optional<InstalledIcon> install_symbolic_icon(const SymbolicIcon& icon, const std::string& identifier) {
  namespace fs = std::filesystem;
  if (icon.name.empty() || icon.name.find('/') != std::string::npos || icon.name.starts_with('.') ||
      identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with('.'))
    return std::nullopt;
  fs::path theme = fs::path(g_get_user_data_dir()) / identifier / "icons";
  fs::path file = theme / "hicolor" / "scalable" / "status" / (icon.name + ".svg");
  auto held = read_file(file);
  if (!held || *held != icon.svg)
    if (!write_file_atomically(file, icon.svg)) return std::nullopt;
  return InstalledIcon{theme.string(), icon.name};
}

asio::awaitable<void> run_later(Runtime& runtime, std::weak_ptr<detail::AppCore> app, Duration delay,
                                std::function<void()> work) {
  co_await runtime.sleep(delay);
  if (auto core = app.lock()) App(core).run_on_main_thread(std::move(work));
}

class LinuxStatusItem final : public TrayIcon, public std::enable_shared_from_this<LinuxStatusItem> {
 public:
  LinuxStatusItem(const App& app, TrayIconConfig config) : app_(app.core()), config_(std::move(config)) {}

  // Main thread. No session bus is no error: the item waits offline. An item the bus refuses
  // is one.
  Result<void> start() {
    menu_ = config_.menu;
    title_ = config_.title;
    ErrorSlot error;
    connection_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    // Without a session bus no panel can show the item; the app still runs (hot keys, panel).
    if (!connection_) return {};

    std::weak_ptr<LinuxStatusItem> weak = weak_from_this();
    menu_server_ = std::make_unique<DbusMenuServer>([weak](const std::string& id) {
      if (auto self = weak.lock()) self->deliver_menu_event(id);
    });
    menu_server_->set_menu(menu_);

    colour_scheme_ = std::make_unique<DesktopColourScheme>(connection_.get(), [weak](ColourScheme scheme) {
      if (auto self = weak.lock(); self && self->item_)
        self->item_->set_icon(icon_pixmaps(self->config_.icon, self->config_.icon_is_template, scheme));
    });

    StatusNotifierItem::Properties properties;
    properties.id = config_.id;
    properties.title = title_.value_or(config_.tooltip);
    properties.label = title_.value_or("");
    properties.label_guide = label_guide(properties.label);
    properties.tooltip_title = config_.tooltip;
    properties.menu_path = DbusMenuServer::kObjectPath;
    properties.item_is_menu = config_.menu_on_left_click;
    properties.icon = icon_pixmaps(config_.icon, config_.icon_is_template, colour_scheme_->current());
    if (auto core = app_.lock(); core && config_.symbolic_icon) {
      if (auto installed = install_symbolic_icon(*config_.symbolic_icon, App(core).context().package.identifier)) {
        properties.icon_theme_path = installed->theme_path;
        properties.icon_name = installed->name;
      }
    }
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [weak](std::int32_t x, std::int32_t y) {
      if (auto self = weak.lock()) self->deliver_click(TrayIconEvent::Button::left, x, y);
    };
    handlers.secondary_activate = [weak](std::int32_t x, std::int32_t y) {
      if (auto self = weak.lock()) self->deliver_click(TrayIconEvent::Button::middle, x, y);
    };
    handlers.context_menu = [weak](std::int32_t x, std::int32_t y) {
      if (auto self = weak.lock()) self->open_context_menu(x, y);
    };
    handlers.activation_token = use_activation_token;
    auto item = StatusNotifierItem::export_on(connection_.get(), std::move(properties), std::move(handlers));
    if (!item) return fail(item.error());
    item_ = std::move(*item);
    mark_start_step("status item: exported");
    // Registered only once the item and its menu are exported: a host reads both at once.
    registration_ = std::make_unique<StatusNotifierRegistration>(
        connection_.get(), config_.id, StatusNotifierItem::kObjectPath, DbusMenuServer::kObjectPath,
        [app = app_](std::chrono::milliseconds delay, std::function<void()> work) {
          if (auto core = app.lock()) {
            Runtime& runtime = App(core).runtime();
            runtime.spawn(run_later(runtime, app, delay, std::move(work)));
          }
        });
    return {};
  }

  const std::string& id() const override { return config_.id; }

  Result<void> set_menu(Menu menu) override {
    return on_main_thread([this, menu = std::move(menu)]() mutable -> Result<void> {
      menu_ = std::move(menu);
      if (menu_server_) menu_server_->set_menu(menu_);
      return {};
    });
  }

  Result<void> set_title(std::optional<std::string> title) override {
    return on_main_thread([this, title = std::move(title)]() mutable -> Result<void> {
      title_ = std::move(title);
      if (item_) item_->change(title_and_label(), std::nullopt);
      return {};
    });
  }

  Result<void> set_tooltip(TrayTooltip tooltip) override {
    return on_main_thread([this, tooltip = std::move(tooltip)]() mutable -> Result<void> {
      if (item_) item_->change(std::nullopt, StatusNotifierItem::Tooltip{std::move(tooltip.title), std::move(tooltip.description)});
      return {};
    });
  }

  Result<void> set_title_and_tooltip(std::optional<std::string> title, TrayTooltip tooltip) override {
    return on_main_thread([this, title = std::move(title), tooltip = std::move(tooltip)]() mutable -> Result<void> {
      title_ = std::move(title);
      if (item_)
        item_->change(title_and_label(),
                      StatusNotifierItem::Tooltip{std::move(tooltip.title), std::move(tooltip.description)});
      return {};
    });
  }

  Result<std::optional<ReportedRect>> rect() override {
    return on_main_thread([this]() -> Result<std::optional<ReportedRect>> { return last_point_; });
  }

 private:
  StatusNotifierItem::TitleAndLabel title_and_label() const {
    std::string label = title_.value_or("");
    std::string guide = label_guide(label);
    return {title_.value_or(config_.tooltip), std::move(label), std::move(guide)};
  }

  template <class F>
  auto on_main_thread(F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto core = app_.lock();
    if (!core) return fail("the application has gone");
    App app(core);
    if (app.is_main_thread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    // Keep the item alive until the queued work has run.
    auto self = shared_from_this();
    if (!app.platform().post([task, self] { (*task)(); })) return fail("the event loop has gone");
    core.reset();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return fail("the event loop has gone");
    }
  }

  std::optional<App> app() const {
    if (auto core = app_.lock()) return App(core);
    return std::nullopt;
  }

  // Hosts report where the click happened; the panel hangs from that point. Hosts that do not
  // know send 0, 0.
  void remember_point(std::int32_t x, std::int32_t y) {
    if (x == 0 && y == 0) return;
    last_point_ = ReportedRect{false, static_cast<double>(x), static_cast<double>(y), 0, 0};
  }

  void deliver_click(TrayIconEvent::Button button, std::int32_t x, std::int32_t y) {
    remember_point(x, y);
    auto application = app();
    if (!application || !config_.on_icon_event) return;
    // A host reports a click once it is over, so the press and the release arrive together.
    for (auto state : {TrayIconEvent::ButtonState::down, TrayIconEvent::ButtonState::up}) {
      TrayIconEvent event;
      event.kind = TrayIconEvent::Kind::click;
      event.button = button;
      event.button_state = state;
      event.id = config_.id;
      config_.on_icon_event(*application, event);
    }
  }

  void open_context_menu(std::int32_t x, std::int32_t y) {
    deliver_click(TrayIconEvent::Button::right, x, y);
    std::weak_ptr<LinuxStatusItem> weak = weak_from_this();
    popup_menu(menu_, x, y, [weak](const std::string& id) {
      if (auto self = weak.lock()) self->deliver_menu_event(id);
    });
  }

  void deliver_menu_event(const std::string& id) {
    auto application = app();
    if (application && config_.on_menu_event) config_.on_menu_event(*application, id);
  }

  std::weak_ptr<detail::AppCore> app_;  // the app owns its trays, so a strong handle would be a cycle
  TrayIconConfig config_;
  // Main thread only.
  Menu menu_;
  std::optional<std::string> title_;
  std::optional<ReportedRect> last_point_;
  Ref<GDBusConnection> connection_;
  std::unique_ptr<DbusMenuServer> menu_server_;
  std::unique_ptr<DesktopColourScheme> colour_scheme_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::unique_ptr<StatusNotifierRegistration> registration_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_status_item(const App& app, TrayIconConfig config) {
  auto item = std::make_shared<LinuxStatusItem>(app, std::move(config));
  auto start = [item] { return item->start(); };
  Result<void> started;
  if (app.is_main_thread()) {
    started = start();
  } else {
    auto task = std::make_shared<std::packaged_task<Result<void>()>>(start);
    auto done = task->get_future();
    if (!app.platform().post([task] { (*task)(); })) return fail("the event loop has gone");
    try {
      started = done.get();
    } catch (const std::future_error&) {
      return fail("the event loop has gone");
    }
  }
  if (!started) return fail(started.error());
  return std::shared_ptr<TrayIcon>(item);
}

}  // namespace shell::gtk
