#include "shell/linux/panel_window/web_window.h"

#include <gdk/gdkx.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "shell/linux/panel_window/compositing_watch.h"
#include "shell/linux/panel_window/focus_grabs.h"
#include "shell/linux/panel_window/monitors.h"
#include "shell/linux/panel_window/native_window.h"
#include "shell/linux/panel_window/outside_presses.h"
#include "shell/linux/web_page/bridge_message.h"
#include "shell/linux/web_page/bridge_replies.h"
#include "shell/linux/web_page/context_menu.h"
#include "shell/linux/web_page/page_address.h"
#include "shell/linux/web_page/page_bridge_script.h"
#include "shell/linux/web_page/page_context.h"
#include "shell/linux/web_page/page_links.h"
#include "shell/linux/web_page/web_view_settings.h"

namespace shell::gtk {

namespace {

constexpr const char* kBridgeHandler = "shell";

// What the start and the shown panel freed (the configuration's build, the page's decoded files,
// the replies and their JSON: 0.5 to 2.5 MiB) stays with the C library, in the middle of its
// heaps and the threads' arenas, until handed back; hidden, the app needs little of it soon.
void return_free_heap() { malloc_trim(0); }

void return_free_heap_on_unmap(GtkWidget*, gpointer) { return_free_heap(); }

// A page loaded hidden (at start) makes its first calls right after: their replies are in and
// freed by then.
constexpr guint kAfterFirstCallsSeconds = 5;

void return_free_heap_after_first_calls() {
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kAfterFirstCallsSeconds,
      [](gpointer) -> gboolean {
        return_free_heap();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// GTK sizes a window that the user cannot resize to its content's natural size, and a web
// view's natural size is the extent of the page it shows, which follows the window: such a
// window could grow but never shrink. This one reports its minimum (its content's size
// request) as its natural size while it is not resizable.
struct FixedSizeWindow {
  GtkWindow parent;
};
struct FixedSizeWindowClass {
  GtkWindowClass parent_class;
};
G_DEFINE_TYPE(FixedSizeWindow, fixed_size_window, GTK_TYPE_WINDOW)

void natural_is_minimum(GtkWidget* widget, int* minimum, int* natural) {
  if (!gtk_window_get_resizable(GTK_WINDOW(widget))) *natural = *minimum;
}

void fixed_size_window_preferred_width(GtkWidget* widget, int* minimum, int* natural) {
  GTK_WIDGET_CLASS(fixed_size_window_parent_class)->get_preferred_width(widget, minimum, natural);
  natural_is_minimum(widget, minimum, natural);
}

void fixed_size_window_preferred_height(GtkWidget* widget, int* minimum, int* natural) {
  GTK_WIDGET_CLASS(fixed_size_window_parent_class)->get_preferred_height(widget, minimum, natural);
  natural_is_minimum(widget, minimum, natural);
}

void fixed_size_window_preferred_width_for_height(GtkWidget* widget, int height, int* minimum, int* natural) {
  GTK_WIDGET_CLASS(fixed_size_window_parent_class)->get_preferred_width_for_height(widget, height, minimum, natural);
  natural_is_minimum(widget, minimum, natural);
}

void fixed_size_window_preferred_height_for_width(GtkWidget* widget, int width, int* minimum, int* natural) {
  GTK_WIDGET_CLASS(fixed_size_window_parent_class)->get_preferred_height_for_width(widget, width, minimum, natural);
  natural_is_minimum(widget, minimum, natural);
}

void fixed_size_window_class_init(FixedSizeWindowClass* window_class) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(window_class);
  widget_class->get_preferred_width = fixed_size_window_preferred_width;
  widget_class->get_preferred_height = fixed_size_window_preferred_height;
  widget_class->get_preferred_width_for_height = fixed_size_window_preferred_width_for_height;
  widget_class->get_preferred_height_for_width = fixed_size_window_preferred_height_for_width;
}

void fixed_size_window_init(FixedSizeWindow*) {}

}  // namespace

WebWindow::WebWindow(const App& app, PageContext& pages, WindowConfig config)
    : app_(app.core()), pages_(pages), config_(std::move(config)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(const App& app, PageContext& pages, const WindowConfig& config,
                                                     bool accessory) {
  std::shared_ptr<WebWindow> window(new WebWindow(app, pages, config));
  if (auto built = window->build(accessory); !built) return fail(built.error());
  return window;
}

WebWindow::~WebWindow() {
  outside_presses_.reset();
  compositing_.reset();
  if (window_) {
    GtkWidget* widget = GTK_WIDGET(window_);
    g_signal_handlers_disconnect_by_data(widget, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(widget);
  }
  if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
}

Result<void> WebWindow::build(bool accessory) {
  GtkWidget* widget = GTK_WIDGET(g_object_new(fixed_size_window_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
  if (!widget) return fail("the window cannot be created");
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_deletable(window_, config_.closable);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  gtk_window_set_keep_below(window_, config_.always_on_bottom);
  if (config_.visible_on_all_workspaces) set_sticky(true);
  set_skip_taskbar(config_.skip_taskbar || accessory);
  gtk_window_set_focus_on_map(window_, config_.focus);
  gtk_window_set_accept_focus(window_, config_.focusable);
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  content_manager_ = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string bridge(page_bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::shell",
                   G_CALLBACK(&WebWindow::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), kBridgeHandler,
                                                                               nullptr))
    return fail("the page bridge cannot be registered");

  bool automation = pages_.options().automation;
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pages_.web_context(),
                                       "user-content-manager", content_manager_.get(), "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, automation);
  apply_panel_view_settings(settings, pages_.options().gpu);
  composites_ = composites_every_frame(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // The page's new-window links (its link chips) open in the user's browser, through the URL
  // opener where the app registered one.
  keep_view_on_app_page(view_, [app = app_](const std::string& url) {
    auto core = app.lock();
    if (!core) return;
    App owner(core);
    if (owner.has_plugin<UrlOpener>()) (void)owner.plugin<UrlOpener>().open_url(url);
  });

  set_content_size(config_.width, config_.height);
  gtk_window_set_resizable(window_, config_.resizable);
  if (config_.transparent) set_transparent(true);
  if (config_.maximized) gtk_window_maximize(window_);
  if (config_.fullscreen) gtk_window_fullscreen(window_);

  compositing_ = std::make_unique<CompositingWatch>(gtk_widget_get_screen(widget), [this] { on_compositing_changed(); });
  g_signal_connect(widget, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(&WebWindow::on_delete_event), this);
  g_signal_connect_after(widget, "realize", G_CALLBACK(&WebWindow::on_realize), this);
  g_signal_connect(widget, "map-event", G_CALLBACK(&WebWindow::on_map_event), this);
  g_signal_connect(widget, "unmap", G_CALLBACK(return_free_heap_on_unmap), this);
  g_signal_connect(widget, "size-allocate", G_CALLBACK(&WebWindow::on_size_allocate), this);
  g_signal_connect_after(widget, "draw", G_CALLBACK(&WebWindow::on_draw), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in_event), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out_event), this);
  // A hot key held down must not take key status from the window.
  ignore_focus_moves_of_grabs(window_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_terminated), this);
  offer_only_editing_menu(view_);

  // Under a WebDriver the driver opens the page itself, once its session holds this view.
  if (!automation) webkit_web_view_load_uri(view_, page_address(config_.url).c_str());
  if (config_.visible) {
    if (config_.focus) present();
    else show_without_focus();
  }
  return {};
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->outside_presses_.reset();
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->pending_scripts_.clear();
}

// A close request from the window manager (Alt+F4) goes to the window object's delegate first,
// which may keep the window and deal with it itself. A borderless window has no close button:
// it is hidden rather than destroyed.
gboolean WebWindow::on_delete_event(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  bool close = true;
  if (auto backend = window->native_backend_) run_or_end_process([&] { close = backend->should_close(); });
  if (!close) return TRUE;
  if (window->config_.decorations) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean WebWindow::on_focus_in_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->focused_ = true;
  if (window->native_backend_) window->native_backend_->focus_in();
  return FALSE;
}

gboolean WebWindow::on_focus_out_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->focused_ = false;
  // The backend may go while the delegate runs (a handler that reverts the panel).
  if (auto backend = window->native_backend_) run_or_end_process([&] { backend->focus_out(); });
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    window->page_loaded_ = false;
    if (auto core = window->app_.lock()) shell::App(core).forget_listeners(window->label());
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  window->page_loaded_ = true;
  auto scripts = std::move(window->pending_scripts_);
  window->pending_scripts_.clear();
  for (auto& script : scripts) window->evaluate_script(std::move(script));
  if (!window->is_visible()) return_free_heap_after_first_calls();
  // For start-up measurements (bench/startup_memory.sh): the wall-clock microsecond at which
  // the first page is ready.
  if (!window->reported_load_) {
    window->reported_load_ = true;
    mark_start_step("page loaded");
    if (const char* report = std::getenv("SHELL_PAGE_LOADED_FILE"); report && *report) {
      std::ofstream out(report, std::ios::app);
      out << window->label() << " " << g_get_real_time() << "\n";
    }
  }
}

namespace {

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the app";
  }
  return "ended";
}

}  // namespace

// An ended web process leaves the window empty for good unless the page is loaded again; it
// then starts afresh, as it does at launch.
void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->page_loaded_ = false;
  if (window->reload_pending_) return;
  Runtime& runtime = window->pages_.platform().runtime();
  Instant now = runtime.now();
  Duration delay = window->reloads_.next(now) - now;
  std::string when;
  if (delay > Duration::zero())
    when = " in " + std::to_string(std::chrono::ceil<std::chrono::seconds>(delay).count()) + " s";
  std::fprintf(stderr, "The page process of window \"%s\" %s; loading the page again%s\n", window->label().c_str(),
               termination_text(reason), when.c_str());
  std::fflush(stderr);
  window->reload_pending_ = true;
  if (delay <= Duration::zero()) {
    window->reload_page();
    return;
  }
  runtime.spawn(reload_later(window->weak_from_this(), &window->pages_.platform(), delay));
}

asio::awaitable<void> WebWindow::reload_later(std::weak_ptr<WebWindow> window, Platform* platform,
                                              Duration delay) {
  co_await platform->runtime().sleep(delay);
  platform->post([window] {
    if (auto alive = window.lock()) alive->reload_page();
  });
}

void WebWindow::reload_page() {
  reload_pending_ = false;
  if (!view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri && is_app_page(uri)) webkit_web_view_reload(view_);
  else webkit_web_view_load_uri(view_, page_address(config_.url).c_str());
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  run_or_end_process([&] { window->handle_message(message, reply); });
  return TRUE;
}

void WebWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  Reply answer(reply_sender(reply, pages_.platform()));
  auto core = app_.lock();
  if (!core || !view_) {
    answer.reject("the app has ended");
    return;
  }
  // Only the app's own page reaches the app; a page from anywhere else gets no command at all.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_app_page(uri)) {
    answer.reject("commands are not allowed on this page");
    return;
  }
  auto parsed = read_bridge_message(message_text(message));
  if (!parsed) {
    answer.reject(parsed.error());
    return;
  }
  App(core).handle_invoke(Invoke{std::move(parsed->command), std::move(parsed->args_json), config_.label, true,
                                 std::move(answer)});
}

void WebWindow::evaluate_script(std::string script) {
  if (!view_) return;
  if (!page_loaded_) {
    pending_scripts_.push_back(std::move(script));
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

int WebWindow::scale() const { return window_ ? std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1) : 1; }

namespace {

std::string monitor_name(GdkMonitor* monitor) {
  const char* manufacturer = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  std::string name = manufacturer ? manufacturer : "";
  if (model) name += (name.empty() ? "" : " ") + std::string(model);
  return name;
}

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle geometry, work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  return physical_monitor(monitor_name(monitor), {geometry.x, geometry.y, geometry.width, geometry.height},
                          {work_area.x, work_area.y, work_area.width, work_area.height},
                          gdk_monitor_get_scale_factor(monitor));
}

}  // namespace

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  if (!window_) return fail("the window has been closed");
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!native) return fail("the window has no native window");
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe(monitor));
}

Result<PhysicalSize> WebWindow::outer_size() {
  if (!window_) return fail("the window has been closed");
  int width = 0, height = 0;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    width = frame.width;
    height = frame.height;
    // The server confirms a new size later; a window that the user cannot resize is already
    // on its way to its content's request, which is the size placement must count with.
    if (!config_.resizable) {
      GtkRequisition request;
      gtk_widget_get_preferred_size(GTK_WIDGET(window_), &request, nullptr);
      width += request.width - gdk_window_get_width(native);
      height += request.height - gdk_window_get_height(native);
    }
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  int factor = scale();
  return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * factor),
                      static_cast<std::uint32_t>(std::max(height, 0) * factor)};
}

Result<std::optional<Monitor>> WebWindow::monitor_from_point(double x, double y) {
  if (!window_) return fail("the window has been closed");
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    Monitor monitor = describe(gdk_display_get_monitor(display, i));
    if (monitor_contains(monitor, x, y)) return std::optional<Monitor>(std::move(monitor));
  }
  return std::optional<Monitor>();
}

Result<void> WebWindow::set_position(PhysicalPosition position) {
  if (!window_) return fail("the window has been closed");
  int factor = scale();
  // A shown window moves at once, outside GTK's own requests. A new size that GTK still holds
  // back goes out first: the window manager would otherwise place the old size, and GTK would
  // take the reply to the move for the reply to its resize.
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) gtk_container_check_resize(GTK_CONTAINER(window_));
  gtk_window_move(window_, logical_coordinate(position.x, factor), logical_coordinate(position.y, factor));
  return {};
}

void WebWindow::watch_outside_presses(std::function<void()> pressed) {
  outside_presses_.reset();
  if (!window_ || !pressed) return;
  outside_presses_ = std::make_unique<OutsidePresses>(window_, [pressed = std::move(pressed)] {
    run_or_end_process([&] { pressed(); });
  });
}

bool WebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

Result<objc::Id> WebWindow::native_window() {
  if (!window_) return fail("the window has been closed");
  if (native_window_) return native_window_.get();
  native_backend_ = std::make_shared<GtkNativeWindow>(weak_from_this(), config_.transparent);
  std::uint64_t mask = objc::style_mask::borderless;
  if (config_.decorations)
    mask = objc::style_mask::titled | objc::style_mask::closable | objc::style_mask::miniaturizable |
           (config_.resizable ? objc::style_mask::resizable : 0);
  native_window_ = objc::make_window(native_backend_, mask);
  native_backend_->object = objc::Weak(native_window_.get());
  if (focused_) native_backend_->focus_in();
  content_view_ = objc::make_view(objc::get_class("NSView"));
  web_view_object_ = objc::make_view(objc::get_class("WKWebView"));
  native_backend_->web_view = objc::Weak(web_view_object_.get());
  objc::msg(content_view_.get(), "addSubview:", web_view_object_);
  objc::msg(native_window_.get(), "setContentView:", content_view_);
  // The shell's own delegate, which a later delegate change remembers and can give back.
  shell_delegate_ = objc::msg<objc::Strong>(objc::get_class("NSObject"), "alloc");
  objc::msg(native_window_.get(), "setDelegate:", shell_delegate_);
  return native_window_.get();
}

void WebWindow::show_without_focus() {
  if (!window_) return;
  gtk_window_set_focus_on_map(window_, FALSE);
  show_window();
}

void WebWindow::present() {
  if (!window_) return;
  show_window();
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 timestamp = gtk_get_current_event_time();
  // Without a user event in hand (a D-Bus click, a hot key) a zero time makes window managers
  // refuse the focus; the server's own time is accepted.
  if (timestamp == GDK_CURRENT_TIME && native && GDK_IS_X11_WINDOW(native)) timestamp = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(window_, timestamp);
}

void WebWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void WebWindow::set_keep_above(bool above) {
  if (window_) gtk_window_set_keep_above(window_, above);
}

void WebWindow::set_sticky(bool sticky) {
  sticky_ = sticky;
  if (!window_) return;
  if (sticky) gtk_window_stick(window_);
  else gtk_window_unstick(window_);
}

// GTK takes a window's stickiness at each hide from what the window manager reports in
// _NET_WM_STATE. One that puts the window on every desktop (_NET_WM_DESKTOP) without that state,
// as openbox does, would have it on one desktop only from its second show on.
void WebWindow::show_window() {
  if (sticky_ && !gtk_widget_get_mapped(GTK_WIDGET(window_))) gtk_window_stick(window_);
  gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::set_content_size(double width, double height) {
  if (!window_ || !view_ || !std::isfinite(width) || !std::isfinite(height)) return;
  int w = static_cast<int>(std::clamp(std::lround(width), 1L, 32767L));
  int h = static_cast<int>(std::clamp(std::lround(height), 1L, 32767L));
  if (config_.resizable) {
    gtk_window_set_default_size(window_, w, h);
    gtk_window_resize(window_, w, h);
    return;
  }
  // A window that the user cannot resize takes its size from its content's request alone. GTK
  // would also hold it at no less than a default size and its size of the moment, and a window
  // manager's reply to an earlier move can make that an old size: it would never shrink.
  gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
}

void WebWindow::set_skip_taskbar(bool skip) {
  if (!window_) return;
  gtk_window_set_skip_taskbar_hint(window_, skip);
  gtk_window_set_skip_pager_hint(window_, skip);
  if (skip && !gtk_widget_get_realized(GTK_WIDGET(window_)))
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
}

}  // namespace shell::gtk