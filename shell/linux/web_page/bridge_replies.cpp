#include "shell/linux/web_page/bridge_replies.h"

#include <memory>
#include <utility>

#include "shell/linux/shared/gobject_ref.h"
#include "shell/linux/web_page/bridge_message.h"

namespace shell::gtk {

namespace {

// One page call waiting for its answer, which goes back as text (see answer_text) and never as
// a JavaScript value: WebKit turns a reply value into the page's with whatever JavaScript
// context of its own it holds at that moment, and it gives that context up after ten seconds
// without bridge traffic. A value made earlier, in the context of the message it answers, would
// then belong to another VM and break WebKit's heap. The reply is a WebKit object of the main
// thread, so the last reference, wherever it goes, hands the release back there.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* reply, Platform& platform)
      : reply(webkit_script_message_reply_ref(reply)), platform(platform) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* held = reply;
    auto release = [held] { webkit_script_message_reply_unref(held); };
    if (platform.is_main_thread()) {
      release();
    } else {
      platform.post(release);
    }
  }

  void send(bool ok, const std::string& payload) {
    webkit_script_message_reply_return_error_message(reply, answer_text(ok, payload).c_str());
  }

  WebKitScriptMessageReply* reply;
  Platform& platform;
};

}  // namespace

std::string message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  OwnedText text(jsc_value_to_string(message));
  return text.str();
}

Reply::Sender reply_sender(WebKitScriptMessageReply* reply, Platform& platform) {
  auto pending = std::make_shared<PendingReply>(reply, platform);
  return [pending](bool ok, std::string payload) {
    Platform& loop = pending->platform;
    if (loop.is_main_thread()) {
      pending->send(ok, payload);
      return;
    }
    // A task's answer: carried back to the main thread. When the loop has gone, so has the page.
    loop.post([pending, ok, payload = std::move(payload)] { pending->send(ok, payload); });
  };
}

}  // namespace shell::gtk
