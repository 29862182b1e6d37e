#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/rate_limit.h"
#include "shell/core/window.h"
#include "shell/linux/panel_window/native_window.h"
#include "shell/linux/shared/gobject_ref.h"
#include "shell/objc/appkit.h"

namespace shell::gtk {

class PageContext;
class OutsidePresses;
class CompositingWatch;

// A web-view window made from the configuration: a GtkWindow holding one WebKitWebView.
class WebWindow final : public Window, public ScreenWindow, public std::enable_shared_from_this<WebWindow> {
 public:
  static Result<std::shared_ptr<WebWindow>> create(const App& app, PageContext& pages, const WindowConfig& config,
                                                    bool accessory);
  ~WebWindow() override;

  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  Result<std::optional<Monitor>> current_monitor() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<void> set_position(PhysicalPosition position) override;
  void set_drawn_areas(DrawnAreas drawn) override;
  // An NSWindow object whose content view holds a WKWebView, made on first use.
  Result<objc::Id> native_window() override;
  // Scripts sent before the page has loaded run once it has.
  void evaluate_script(std::string script) override;

  // The native side of the panel classes. Main thread.
  GtkWindow* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }
  bool alive() const { return window_ != nullptr; }
  bool is_visible() const override;
  bool has_focus() const override { return focused_; }
  void show_without_focus() override;
  void present() override;
  void hide() override;
  void set_keep_above(bool above) override;
  void set_sticky(bool sticky) override;
  void set_content_size(double width, double height) override;  // logical points
  void set_transparent(bool transparent) override;
  void set_skip_taskbar(bool skip);
  bool page_loaded() const { return page_loaded_; }
  // Told of each press outside the shown window; none stops watching.
  void watch_outside_presses(std::function<void()> pressed) override;

 private:
  WebWindow(const App& app, PageContext& pages, WindowConfig config);
  Result<void> build(bool accessory);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  int scale() const;
  void show_window();

  // The input and window shapes, and the web view's background, for what the page draws and
  // whether the screen is composited.
  void apply_shape();
  struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
  };
  PixelSize shape_size() const;
  void apply_background();
  // The screen shows the window's alpha: a transparent window with the RGBA visual, composited.
  bool shows_alpha() const;
  // The window's draw clears what lies outside the drawn areas (see apply_background).
  bool keeps_only_drawn_areas_in_draw() const;
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  void on_compositing_changed();
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_map_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean on_focus_in_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_out_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static asio::awaitable<void> reload_later(std::weak_ptr<WebWindow> window, Platform* platform, Duration delay);
  void reload_page();
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);

  std::weak_ptr<detail::AppCore> app_;
  PageContext& pages_;
  const WindowConfig config_;
  GtkWindow* window_ = nullptr;     // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;   // a child of window_
  Ref<WebKitUserContentManager> content_manager_;
  bool page_loaded_ = false;
  bool reported_load_ = false;
  std::vector<std::string> pending_scripts_;
  bool focused_ = false;
  // A page that ends its process at once must not keep the loop reloading it.
  RateLimit reloads_{3, std::chrono::minutes(1)};
  bool reload_pending_ = false;
  bool transparent_ = false;
  bool composites_ = false;  // WebKit composites the view (see composites_every_frame)
  bool sticky_ = false;
  std::optional<DrawnAreas> drawn_;  // none: the whole window
  PixelSize shaped_size_;  // the window's size that the shape was built for
  std::unique_ptr<CompositingWatch> compositing_;

  std::unique_ptr<OutsidePresses> outside_presses_;
  std::shared_ptr<GtkNativeWindow> native_backend_;
  objc::Strong native_window_;
  objc::Strong content_view_;
  objc::Strong web_view_object_;
  objc::Strong shell_delegate_;
};

}  // namespace shell::gtk
