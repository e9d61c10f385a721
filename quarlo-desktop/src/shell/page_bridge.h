// The web view's side of the bridge between the page and the program.
//
// One script message handler, "quarlo", registered with reply, and one
// script injected at document start into the top frame, which defines
// `window.quarlo`. `quarlo.shell(op, args)` posts {"shell":op,"args":args}
// and settles with the reply: the value, or a rejection with one sentence.
// `quarlo.invoke(command, args)` posts {"cmd":command,"args":<JSON text or
// bytes>} for the program's own commands (src/lib/ipc), whose error may
// also be an object; `quarlo.on(event, listener)` / `off` hear the events.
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

#include "quarlo-desktop/src/lib/event_sink.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace quarlo::desktop {

using BridgeReplier = std::function<void(const BridgeReply&)>;

// The events for the page, in WebKit's form: handed to the page's script
// (`quarlo.on`) on the main thread, from any thread, without waiting; an
// event while the view shows no page of the program's own is dropped.
EventSink& page_event_sink();

// Installs the handler and the script on the view (before its first load).
void attach_page_bridge(WebKitWebView* view, GtkWindow* window, const AppContext& context);

}  // namespace quarlo::desktop
