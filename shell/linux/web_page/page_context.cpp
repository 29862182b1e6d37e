/*
 * Sets up the WebKit web context for the app's windows. Website data and cache go under per-app
 * folders, the page scheme is served from the embedded assets, and automation sessions are enabled
 * when asked for. serve answers each page-scheme request from the asset table, with the content
 * type and content security policy as headers. The scheme and automation callbacks receive this
 * PageContext as their data pointer, so it must stay alive while the context can call them. The
 * constructor also sets the default window icon from the app's RGBA image.
 */
#include "shell/linux/web_page/page_context.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "shell/core/assets.h"
#include "shell/linux/web_page/page_address.h"
#include "shell/linux/web_page/web_view_settings.h"

namespace shell::gtk {

namespace {

// Wraps the text in a GIO error and frees that error once the request has been finished with it.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// For example, base ~/.local/share and identifier org.example.app give
// ~/.local/share/org.example.app/webkit.
std::string data_folder(const char* base, const std::string& identifier) {
  OwnedText path(g_build_filename(base, identifier.c_str(), "webkit", nullptr));
  return path.str();
}

}  // namespace

PageContext::PageContext(const App& app, Platform& platform, LinuxOptions options, WebViews views)
    : platform_(platform),
      options_(std::move(options)),
      views_(std::move(views)),
      assets_(app.context().assets),
      policy_(app.context().security.content_security_policy),
      product_name_(app.context().package.product_name),
      version_(app.context().package.version_text) {
  const std::string& identifier = app.context().package.identifier;
  // Data and cache folders are keyed by the app identifier, so two apps on one machine keep
  // separate storage.
  auto manager = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_folder(g_get_user_data_dir(), identifier).c_str(), "base-cache-directory",
      data_folder(g_get_user_cache_dir(), identifier).c_str(), nullptr));
  context_ = Ref<WebKitWebContext>::adopt(new_panel_web_context(manager.get()));
  // this is the handler's data and no destroy function is given, so the PageContext must outlive
  // every request the context can still dispatch.
  webkit_web_context_register_uri_scheme(context_.get(), kPageScheme, &PageContext::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // The scheme counts as secure and takes part in CORS, so its pages behave like those of a secure
  // origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  // Automation is allowed only when the options ask for it, and the started handler then gets this
  // as its data.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&PageContext::on_automation_started), this);
  }

  const RgbaImage& icon = app.context().default_window_icon;
  // The icon is used only when its buffer holds exactly width × height × 4 bytes (for example 4096
  // for 32×32); any mismatch leaves the default icon unset.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // RGBA with alpha at 8 bits per channel, rows width × 4 bytes. The pixbuf holds its own
    // reference to the bytes, so ours is dropped right after.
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
    // Only this app's origin is served; a null URI is refused with an empty name.
    if (!uri || !is_app_page(uri)) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, std::string("Not a page of this app: ") + (uri ? uri : ""));
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served;
    // With no asset table every path is not found, and a null path is served as the root.
    if (assets_) served = serve_page_asset(*assets_, policy_, path ? path : "/");
    if (!served) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, std::string("No page file for ") + uri);
      return;
    }
    // The vector moves to the heap and is freed by GBytes' free function, so the page data is not
    // copied again. The stream keeps the bytes alive after our reference is dropped.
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
    // The policy header is sent only when serve_page_asset supplied one.
    if (served->content_security_policy)
      soup_message_headers_replace(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& error) {
    // An exception thrown anywhere above, such as a failed allocation, still finishes the request,
    // with a failure.
    finish_with_error(request, G_IO_ERROR_FAILED, error.what());
  }
}

// Names the session with the product name. When the version text parses as a semantic version, its
// major, minor and patch are set too; otherwise no version is given.
void PageContext::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* pages = static_cast<PageContext*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, pages->product_name_.c_str());
  if (auto version = parse_semantic_version(pages->version_))
    webkit_application_info_set_version(info, static_cast<guint64>(version->major), static_cast<guint64>(version->minor),
                                        static_cast<guint64>(version->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The create-web-view handler gets the same PageContext pointer.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&PageContext::on_automation_create_web_view), self);
}

// The driver drives the app's own window instead of opening one of its own.
WebKitWebView* PageContext::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto* pages = static_cast<PageContext*>(self);
  // Returns the first view under automation control; when there is none, WebKit gets null.
  for (WebKitWebView* view : pages->views_())
    if (webkit_web_view_is_controlled_by_automation(view)) return view;
  return nullptr;
}

}  // namespace shell::gtk
