#include "shell/linux/web_page/page_links.h"

#include <memory>

#include "shell/linux/web_page/page_address.h"

namespace shell::gtk {

namespace {

using Opener = std::function<void(const std::string& url)>;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  return true;
}

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// WebKit asks for a view to show the new window in; the answer is always none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = request_uri(action);
  if (uri && is_web_address(uri)) (**static_cast<std::shared_ptr<Opener>*>(data))(uri);
  return nullptr;
}

// The shell's own loads (and a test's or a driver's) come as "other" navigations; what a
// click on the page starts comes as a link or a form.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      break;
    default:
      return FALSE;
  }
  const char* uri = request_uri(action);
  if (uri && is_app_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void free_opener(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Opener>*>(data); }

}  // namespace

bool is_web_address(std::string_view url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

void keep_view_on_app_page(WebKitWebView* view, Opener open_in_browser) {
  auto* opener = new std::shared_ptr<Opener>(std::make_shared<Opener>(std::move(open_in_browser)));
  g_signal_connect_data(view, "create", G_CALLBACK(&on_create), opener, &free_opener, GConnectFlags(0));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
}

}  // namespace shell::gtk
