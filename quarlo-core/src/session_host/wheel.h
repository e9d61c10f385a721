// The input writer: every byte a client types reaches the program through
// here. Mouse-wheel reports are adapted to what the program asked for (SGR
// reports, legacy reports, cursor keys on the alternate screen, or nothing),
// an escape sequence cut by a frame boundary is held back for at most 30 ms,
// and the result joins the program's bounded input queue.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "session_host/host.h"

namespace quarlo::session_host {

inline constexpr std::chrono::milliseconds kWheelHoldBack{30};
// Legacy mouse reports carry each coordinate in one byte, offset by 32.
inline constexpr int kLegacyMouseLimit = 223;

// The terminal modes the input writer needs, read by the dispatcher.
struct InputModes {
  bool mouse_reporting = false;  // click, drag or motion reporting
  bool mouse_sgr = false;
  bool alt_screen = false;
  bool alt_scroll = false;
  bool app_cursor = false;
};

struct WheelScan {
  std::string out;   // what goes to the program now
  std::string held;  // the tail that may still become a mouse report
};

// Rewrites one client's input (the bytes it held back first, then the new
// ones) for the given modes.
WheelScan scan_client_input(std::string_view text, const InputModes& modes);

// Hands one Input frame's bytes to the program (called without the inner
// lock). A full input queue refuses them with the non-fatal error "busy".
void write_client_input(const StatePtr& state, const ClientPtr& client, std::string_view bytes,
                        const InputModes& modes);

// Body of a client's "wheel-flush" thread: sends held bytes once they are due.
void run_wheel_flush(StatePtr state, ClientPtr client);

// Queues one ErrorMsg for the client.
void send_client_error(HostClient& client, std::string_view code, std::string_view msg,
                       bool fatal);

}  // namespace quarlo::session_host
