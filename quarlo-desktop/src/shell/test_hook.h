// A test build's window into the page: after each load of the web view, the
// page runs the text of QUARLO_TEST_DESKTOP_SCRIPT as the body of an async
// function, and its outcome, {"url":..., "ok":true, "value":...} or
// {"url":..., "ok":false, "error":"..."}, is written to a temporary file
// and renamed onto QUARLO_TEST_DESKTOP_RESULT. Only in builds with the test
// hooks; elsewhere attaching does nothing. Main thread.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace quarlo::desktop {

void attach_test_hook(WebKitWebView* view);

}  // namespace quarlo::desktop
