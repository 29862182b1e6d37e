#include "shell/linux/web_window.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>

#include "shell/core/assets.h"
#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "shell/linux/bridge_message.h"
#include "shell/linux/compositing_watch.h"
#include "shell/linux/drawn_mask.h"
#include "shell/linux/focus_grabs.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/monitors.h"
#include "shell/linux/native_window.h"
#include "shell/linux/outside_presses.h"
#include "shell/linux/page_bridge_script.h"
#include "shell/linux/page_links.h"
#include "shell/linux/window_shape.h"
#include "shell/linux/web_view_settings.h"

namespace shell::gtk {

namespace {

constexpr const char* kBridgeHandler = "shell";

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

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

std::string data_folder(const char* base, const std::string& identifier) {
  OwnedText path(g_build_filename(base, identifier.c_str(), "webkit", nullptr));
  return path.str();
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

// What an app window's own menu may offer: editing and copying. WebKit's navigation items
// (Back, Forward, Stop, Reload: a reload would start the whole page anew), link, image and media
// items and the inspector go.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  keep_editing_items(menu);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// How many rectangles one shape request can carry to this X server: the request's header and a
// big request's length word aside, two 4-byte units each.
int rectangles_per_request(GdkDisplay* display) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  long units = XExtendedMaxRequestSize(x);
  if (units == 0) units = XMaxRequestSize(x);
  return static_cast<int>(std::clamp((units - 5) / 2, 0L, static_cast<long>(std::numeric_limits<int>::max())));
}

// Null: no shape. Logical pixels, as GDK's regions are; the region lies inside the window, and
// X's 16-bit fields hold any window's pixels.
void set_bounding_shape(GtkWidget* widget, const cairo_region_t* region) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  int scale = std::max(gdk_window_get_scale_factor(native), 1);
  if (!region) {
    XShapeCombineMask(display, GDK_WINDOW_XID(native), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  auto to_x = [scale](int logical) {
    long pixels = static_cast<long>(logical) * scale;
    return std::clamp<long>(pixels, std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
  };
  std::vector<XRectangle> rectangles;
  for (int i = 0, count = cairo_region_num_rectangles(region); i < count; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rectangles.push_back({static_cast<short>(to_x(r.x)), static_cast<short>(to_x(r.y)),
                          static_cast<unsigned short>(std::max(to_x(r.width), 0L)),
                          static_cast<unsigned short>(std::max(to_x(r.height), 0L))});
  }
  XShapeCombineRectangles(display, GDK_WINDOW_XID(native), ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

// A reparenting window manager that does not carry a client's input shape over to its frame
// (openbox) leaves the frame taking the clicks that the shape lets through. The frame windows
// that are just the window (no decorations) get the window's input shape as well.
void carry_input_shape_to_frame(GtkWidget* widget, bool shaped) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native) || !gtk_widget_get_mapped(widget)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const ::Window window = GDK_WINDOW_XID(native);
  GdkDisplay* owner = gdk_window_get_display(native);
  gdk_x11_display_error_trap_push(owner);
  XWindowAttributes own;
  ::Window at = window, root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XGetWindowAttributes(display, window, &own)) {
    while (XQueryTree(display, at, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      XWindowAttributes frame;
      if (!parent || parent == root || !XGetWindowAttributes(display, parent, &frame) || frame.width != own.width ||
          frame.height != own.height)
        break;
      if (shaped) XShapeCombineShape(display, parent, ShapeInput, 0, 0, window, ShapeInput, ShapeSet);
      else XShapeCombineMask(display, parent, ShapeInput, 0, 0, None, ShapeSet);
      at = parent;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(owner);
}

}  // namespace

void keep_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(item->data));
  // Separators stay only between two kept items.
  bool after_kept = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_kept || pending_separator) webkit_context_menu_remove(menu, item);
      else pending_separator = item;
      continue;
    }
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_kept = true;
    pending_separator = nullptr;
  }
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
}

std::string page_address(std::string_view configured_url) {
  if (configured_url.find("://") != std::string_view::npos) return std::string(configured_url);
  while (configured_url.starts_with('/')) configured_url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(configured_url);
}

bool is_app_page(std::string_view uri) {
  std::string_view origin = kPageOrigin;
  return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

// ---- PageContext ----

PageContext::PageContext(const App& app, LinuxPlatform& platform)
    : platform_(platform),
      assets_(app.context().assets),
      policy_(app.context().security.content_security_policy),
      product_name_(app.context().package.product_name),
      version_(app.context().package.version_text) {
  const std::string& identifier = app.context().package.identifier;
  auto manager = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_folder(g_get_user_data_dir(), identifier).c_str(), "base-cache-directory",
      data_folder(g_get_user_cache_dir(), identifier).c_str(), nullptr));
  context_ = Ref<WebKitWebContext>::adopt(new_panel_web_context(manager.get()));
  webkit_web_context_register_uri_scheme(context_.get(), kPageScheme, &PageContext::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (platform_.options().automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&PageContext::on_automation_started), this);
  }

  const RgbaImage& icon = app.context().default_window_icon;
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                                  static_cast<int>(icon.width),
                                                                  static_cast<int>(icon.height),
                                                                  static_cast<int>(icon.width * 4)));
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf.get());
  }
}

PageContext::~PageContext() = default;

void PageContext::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageContext*>(self)->serve(request);
}

// Every request is finished on every path: an unfinished one leaves the page waiting forever.
void PageContext::serve(WebKitURISchemeRequest* request) {
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_page(uri)) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, std::string("Not a page of this app: ") + (uri ? uri : ""));
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served;
    if (assets_) served = serve_page_asset(*assets_, policy_, path ? path : "/");
    if (!served) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, std::string("No page file for ") + uri);
      return;
    }
    auto* bytes_owner = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer owner) { delete static_cast<std::vector<std::uint8_t>*>(owner); }, bytes_owner);
    auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    // fetch() sees only what the header list says, so the type goes there as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy)
      soup_message_headers_replace(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& error) {
    finish_with_error(request, G_IO_ERROR_FAILED, error.what());
  }
}

void PageContext::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* pages = static_cast<PageContext*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, pages->product_name_.c_str());
  if (auto version = parse_semantic_version(pages->version_))
    webkit_application_info_set_version(info, static_cast<guint64>(version->major), static_cast<guint64>(version->minor),
                                        static_cast<guint64>(version->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&PageContext::on_automation_create_web_view), self);
}

// The driver drives the app's own window instead of opening one of its own.
WebKitWebView* PageContext::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto* pages = static_cast<PageContext*>(self);
  for (const auto& window : pages->platform_.windows())
    if (window->alive() && webkit_web_view_is_controlled_by_automation(window->web_view())) return window->web_view();
  return nullptr;
}

// ---- The bridge's answers ----

namespace {

// One page call waiting for its answer, which goes back as text (see answer_text) and never as
// a JavaScript value: WebKit turns a reply value into the page's with whatever JavaScript
// context of its own it holds at that moment, and it gives that context up after ten seconds
// without bridge traffic. A value made earlier, in the context of the message it answers, would
// then belong to another VM and break WebKit's heap. The reply is a WebKit object of the main
// thread, so the last reference, wherever it goes, hands the release back there.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* reply, PageContext& pages)
      : reply(webkit_script_message_reply_ref(reply)), pages(pages) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* held = reply;
    auto release = [held] { webkit_script_message_reply_unref(held); };
    if (pages.platform().is_main_thread()) {
      release();
    } else {
      pages.platform().post(release);
    }
  }

  void send(bool ok, const std::string& payload) {
    webkit_script_message_reply_return_error_message(reply, answer_text(ok, payload).c_str());
  }

  WebKitScriptMessageReply* reply;
  PageContext& pages;
};

// The page bridge sends each call as JSON text; read here, in the signal, where the message is
// still WebKit's current value. Empty when the message is not text.
std::string message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  OwnedText text(jsc_value_to_string(message));
  return text.str();
}

Reply::Sender reply_sender(std::shared_ptr<PendingReply> pending) {
  return [pending](bool ok, std::string payload) {
    LinuxPlatform& platform = pending->pages.platform();
    if (platform.is_main_thread()) {
      pending->send(ok, payload);
      return;
    }
    // A task's answer: carried back to the main thread. When the loop has gone, so has the page.
    platform.post([pending, ok, payload = std::move(payload)] { pending->send(ok, payload); });
  };
}

}  // namespace

// ---- WebWindow ----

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

  bool automation = pages_.platform().options().automation;
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pages_.web_context(),
                                       "user-content-manager", content_manager_.get(), "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, automation);
  apply_panel_view_settings(settings, pages_.platform().options().gpu);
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
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);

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

asio::awaitable<void> WebWindow::reload_later(std::weak_ptr<WebWindow> window, LinuxPlatform* platform,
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
  Reply answer(reply_sender(std::make_shared<PendingReply>(reply, pages_)));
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

void WebWindow::set_transparent(bool transparent) {
  if (!window_ || !view_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  if (transparent) {
    // The visual can change only before the window is realized; a compositor may come later.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual && !gtk_widget_get_realized(widget)) gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, transparent);
  transparent_ = transparent;
  apply_background();
}

bool WebWindow::shows_alpha() const {
  if (!window_ || !transparent_) return false;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  return rgba && gtk_widget_get_visual(widget) == rgba && compositing_ && compositing_->composited();
}

bool WebWindow::keeps_only_drawn_areas_in_draw() const { return shows_alpha() && !composites_ && drawn_.has_value(); }

// Without a compositor the X server shows a transparent pixel as black: the window is cut to
// what the page draws, and the web view paints the theme's window colour under the page, so
// that the card's rounded edge and its fade-in blend with that rather than with black. A page
// that WebKit paints without compositing gets that colour under a compositor too: its store
// never holds a translucent pixel, and the window's own draw, which starts from cleared pixels
// each time, keeps only what the page draws.
void WebWindow::apply_background() {
  if (!window_ || !view_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkRGBA background{1, 1, 1, 1};
  if (shows_alpha() && composites_) {
    background = {0, 0, 0, 0};
  } else if (transparent_) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (!gtk_style_context_lookup_color(style, "theme_bg_color", &background)) background = {1, 1, 1, 1};
    background.alpha = 1;
  }
  webkit_web_view_set_background_color(view_, &background);
}

void WebWindow::set_drawn_areas(DrawnAreas drawn) {
  drawn_ = std::move(drawn);
  apply_shape();
}

// Built for the window's size of the moment (the page's areas cut to it, those told from the
// bottom edge placed against it), and again at each new size.
void WebWindow::apply_shape() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  // What the draw keeps follows the areas.
  if (shows_alpha() && !composites_) gtk_widget_queue_draw(widget);
  // The X server's error for a shape request of ours would end the process; it is dropped.
  if (x11) gdk_x11_display_error_trap_push(display);
  if (!drawn_) {
    gtk_widget_input_shape_combine_region(widget, nullptr);
    gtk_widget_shape_combine_region(widget, nullptr);
  } else {
    shaped_size_ = shape_size();
    cairo_region_t* region = drawn_region(*drawn_, shaped_size_.width, shaped_size_.height,
                                          x11 ? rectangles_per_request(display) : std::numeric_limits<int>::max());
    gtk_widget_input_shape_combine_region(widget, region);
    set_bounding_shape(widget, transparent_ && !shows_alpha() ? region : nullptr);
    cairo_region_destroy(region);
  }
  if (x11) gdk_x11_display_error_trap_pop_ignored(display);
  carry_input_shape_to_frame(widget, drawn_.has_value());
}

// The X window's own size once there is one (a window manager has the last word on it), else
// the size GTK gives it; logical pixels.
WebWindow::PixelSize WebWindow::shape_size() const {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (GdkWindow* native = gtk_widget_get_window(widget))
    return {gdk_window_get_width(native), gdk_window_get_height(native)};
  return {gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

void WebWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->drawn_ && window->shape_size() != window->shaped_size_) window->apply_shape();
}

gboolean WebWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->keeps_only_drawn_areas_in_draw()) {
    PixelSize size = window->shape_size();
    keep_only_drawn_areas(cr, *window->drawn_, size.width, size.height);
  }
  return FALSE;
}

// The bounding shape goes to the X window itself: GDK, when it knows of one, leaves part of a
// shaped window unpainted (black). Set again on each realization.
void WebWindow::on_realize(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->apply_shape(); }

// A window manager puts the window into a new frame at each show.
gboolean WebWindow::on_map_event(GtkWidget* widget, GdkEvent*, gpointer self) {
  carry_input_shape_to_frame(widget, static_cast<WebWindow*>(self)->drawn_.has_value());
  return FALSE;
}

// The next frame is drawn as the new state asks, all of it: pixels that the draw cleared under
// a compositor would show black without one.
void WebWindow::on_compositing_changed() {
  apply_background();
  apply_shape();
  if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void WebWindow::set_skip_taskbar(bool skip) {
  if (!window_) return;
  gtk_window_set_skip_taskbar_hint(window_, skip);
  gtk_window_set_skip_pager_hint(window_, skip);
  if (skip && !gtk_widget_get_realized(GTK_WIDGET(window_)))
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
}

}  // namespace shell::gtk
