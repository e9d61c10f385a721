// The loopback listener of a browser sign-in: it waits for the one GET of
// "/callback" that carries the expected `state` and a `code`, answers every
// other request at once (404, or the failure page for a wrong state), and
// later writes the page that tells the browser how signing in ended.
//
// Threads: `wait_for_callback` runs on a blocking worker thread and polls
// its non-blocking listener every 50 ms. Each accepted connection is read
// on an OS thread of its own, at most kMaxCallbackHandlers at a time (a
// connection beyond that is closed without a byte): a browser opens a few
// connections, a local process flooding the port gets nowhere. Handlers
// report over a mutex-guarded queue; those still running when the wait
// ends finish on their own (bounded by the read time) and are not heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/fd.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"

namespace quarlo::desktop {

inline constexpr std::size_t kMaxCallbackHandlers = 16;
inline constexpr std::string_view kCallbackNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The listener's times; tests shorten them.
struct CallbackTimings {
  std::chrono::milliseconds deadline{300000};  // the whole wait
  std::chrono::milliseconds read{30000};       // a connection's request line
  std::chrono::milliseconds send{2000};        // the page
};

struct BrowserCallback {
  std::string code;
  UniqueFd connection;  // still open: answer_browser writes its page
};

// Waits on the bound listener (owned from now on; closed when the wait
// ends) for the callback with `expected_state`. Errors: "canceled" at the
// deadline; "auth" with "callback carried no authorization code";
// "internal" with "callback listener: {}" when accept fails.
Result<BrowserCallback, CloudCallError> wait_for_callback(UniqueFd listener, std::string expected_state,
                                                          const CallbackTimings& timings = {});

// The page's body for success or failure.
std::string callback_page_body(bool success);

// Writes the page on the connection (owned from now on) and closes it; a
// write failure is ignored.
void answer_browser(UniqueFd connection, bool success, const CallbackTimings& timings = {});

}  // namespace quarlo::desktop
