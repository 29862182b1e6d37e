#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/core/invoke.h"
#include "shell/core/platform.h"

namespace shell::gtk {

// The page bridge sends each call as JSON text; read in the signal, where the message is still
// WebKit's current value. Empty when the message is not text.
std::string message_text(JSCValue* message);

// The answer to one page call, sent from any thread: it goes back to the page on the main
// thread, as the page bridge's answer text, and the reply is released there too.
Reply::Sender reply_sender(WebKitScriptMessageReply* reply, Platform& platform);

}  // namespace shell::gtk
