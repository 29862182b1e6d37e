#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/platform.h"
#include "shell/linux/shared/gobject_ref.h"
#include "shell/linux/shared/linux_options.h"

namespace shell::gtk {

// The process's one web context: the page scheme (secure, CORS-enabled), the data folders and
// the WebDriver hook.
class PageContext {
 public:
  // The web views of the app's windows of the moment, which a WebDriver session may take.
  using WebViews = std::function<std::vector<WebKitWebView*>()>;

  PageContext(const App& app, Platform& platform, LinuxOptions options, WebViews views);
  ~PageContext();
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  WebKitWebContext* web_context() const { return context_.get(); }
  Platform& platform() const { return platform_; }
  const LinuxOptions& options() const { return options_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer self);
  void serve(WebKitURISchemeRequest* request);

  Platform& platform_;
  const LinuxOptions options_;
  WebViews views_;
  const PageAssets* assets_;
  std::string policy_;
  std::string product_name_, version_;
  Ref<WebKitWebContext> context_;
};

}  // namespace shell::gtk
