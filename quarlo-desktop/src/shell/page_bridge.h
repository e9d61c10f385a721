// The web view's side of the bridge between the page and the program.
//
// One script message handler, "quarlo", registered with reply, and one
// script injected at document start into the top frame, which defines
// `window.quarlo`. `quarlo.shell(op, args)` posts {"shell":op,"args":args}
// and settles with the reply: the value, or a rejection with one sentence.
// Messages are answered only while the window `main` shows the program's
// own page.
//
// Shell operations that wait (the opener's verdict, a chooser) never block
// the main thread: they reply later, from the main thread.
//
// Main thread only.
#pragma once

#include <functional>
#include <string_view>

#include "quarlo-desktop/src/lib/shell_ops.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace quarlo::desktop {

using BridgeReplier = std::function<void(const BridgeReply&)>;

// The program's own commands, {"cmd": name, "args": ...}; true when it took
// the call (and will reply through `reply`). Main thread.
bool dispatch_ipc_command(std::string_view name, std::string_view args_json, BridgeReplier reply);

// Installs the handler and the script on the view (before its first load).
void attach_page_bridge(WebKitWebView* view, GtkWindow* window, const AppContext& context);

}  // namespace quarlo::desktop
