// The pairing flow of `pair` (`qr`), `device pair` and `device repair`: it
// checks that a phone can reach this computer, gets a one-time pairing code
// (from the daemon, or issued here when the daemon does not run), and
// prints the address, the code and the QR code the phone scans. It ends
// there: the code stays valid for its 15 minutes whether or not anything
// still runs.
//
// One pass on the command's thread. Its only waits are the admin request
// (bounded by the admin client) and, when the phone can only come in
// through the cloud relay, at most 20 seconds for remote access to connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "server/wsl_networking.h"

namespace quarlo::cli {

struct PairOptions {
  bool no_qr = false;
  std::optional<std::string> name;
  std::vector<std::string> folders;
  std::optional<std::uint16_t> port;
};

// `pair`, `device pair` and, with the device's label, `device repair`.
int run_pair(const PairOptions& options);

// How long the flow waits for remote access to connect, and how often it
// looks.
inline constexpr std::chrono::seconds kRemoteAccessWait{20};
inline constexpr std::chrono::milliseconds kRemoteAccessPoll{500};

// What the flow reads of this computer besides the daemon, and where it
// writes; real_pair_inputs() gives the real ones.
struct PairInputs {
  WslProbe wsl;
  std::function<bool()> cloud_linked;      // a cloud link is stored
  std::function<bool()> remote_switch;     // config.json's `remote` is true
  std::function<bool()> remote_connected;  // remote-status.json: on, its writer alive
  MonotonicClock clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Draw the QR code in colour (standard output is a terminal that takes it).
  bool colour = false;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

PairInputs real_pair_inputs();

// Standard output is a terminal, NO_COLOR is absent (an empty value counts
// as set) and TERM is not exactly "dumb" (unset allows colour).
bool qr_colour_allowed(bool stdout_is_terminal, const std::optional<std::string>& no_color,
                       const std::optional<std::string>& term);

// A cloud link is stored and config.json's `remote` is true.
bool remote_access_enabled();
bool remote_access_enabled(const PairInputs& inputs);

// How a phone reaches this computer. Only WSL with NAT networking hides it
// from the network: then only the cloud relay gets through, if it is on.
enum class PairReach { kDirect, kViaRelay, kBlocked };
PairReach pair_reach(WslNetworking networking, bool remote_enabled);

// The whole flow with these inputs; the exit status (0 after the display, 1
// after a failure written to `err`). `options.no_qr` is taken as it is.
int pair_flow(const PairOptions& options, const PairInputs& inputs);

}  // namespace quarlo::cli
