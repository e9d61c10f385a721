#include "tui/pair.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <thread>

#include "app/cli_output.h"
#include "app/cli_text.h"
#include "app/folder_args.h"
#include "app/terminal_output.h"
#include "auth/pairing.h"
#include "client/admin_client.h"
#include "commands/device_commands.h"
#include "devices/pairing_routes.h"
#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/reach.h"
#include "lib/env.h"
#include "lib/json_record.h"
#include "server/listen.h"
#include "tui/qr.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kScan = "Open the quarlo app on your phone and scan the code below.";
constexpr std::string_view kAnyNetwork =
    "Your phone can be on any network: it connects through Quarlo.";
constexpr std::string_view kSameNetwork = "Your phone must be on the same network as this computer.";
constexpr std::string_view kViaCloud =
    "Windows hides this Linux from your network: the phone connects via the cloud.";
// Both labels take 16 columns, so the values line up.
constexpr std::string_view kAddressLabel = "Address:        ";
constexpr std::string_view kCodeLabel = "One-time code:  ";
constexpr std::string_view kConnecting = "Connecting remote access…";
constexpr std::string_view kRejected =
    "That wasn't accepted — check the name (up to 64 characters) and that each folder exists.";
constexpr std::string_view kNotRunningYet =
    "quarlo isn't running yet — the phone can only pair once it is.";
constexpr std::string_view kCouldNotIssue = "could not create a pairing code. Run `quarlo doctor`.";
constexpr std::string_view kCouldNotDraw = "could not draw the QR code. Try `quarlo pair --no-qr`.";

constexpr std::uint64_t kCodeMinutes = kPairingCodeTtlMs / 60000;

struct Writer {
  const PairInputs& in;

  void err_lines(std::initializer_list<std::string_view> lines) const {
    for (auto line : lines) in.err(std::string(line) + "\n");
  }
  // What exit_with_error writes, with its status.
  int stop(std::string_view message) const {
    in.err("quarlo: " + std::string(message) + "\n");
    return kExitFailure;
  }
};

int wsl_advice(const Writer& w, const std::string& address) {
  w.err_lines({"Your phone can't reach this computer on your network yet.",
               "Windows keeps this Linux on a private network of its own (" + address + "),",
               "so a QR code with that address would not work.",
               "",
               "On Windows 10, remote access is the way in: sign in with `quarlo cloud login`,",
               "then run `quarlo pair` again.",
               "If you turned it off, run `quarlo remote on` first.",
               "",
               "Or, on Windows 11 (22H2 or newer), let your network see this Linux:",
               "  1. Add these two lines to the file .wslconfig in your Windows user folder:",
               "       [wsl2]",
               "       networkingMode=mirrored",
               "  2. Run `wsl --shutdown` in Windows, reopen this terminal, then run",
               "     `quarlo start` and `quarlo pair` again."});
  return kExitFailure;
}

// Waits, in short sleeps, until remote access connects or the wait is over;
// what the daemon then answers decides whether that was enough.
void wait_for_remote_access(const PairInputs& in) {
  if (in.remote_connected()) return;
  in.err(std::string(kConnecting) + "\n");
  const MonoTime deadline = in.clock() + kRemoteAccessWait;
  while (!in.remote_connected() && in.clock() < deadline) in.sleep(kRemoteAccessPoll);
}

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

bool qr_colour_allowed(bool stdout_is_terminal, const std::optional<std::string>& no_color,
                       const std::optional<std::string>& term) {
  return terminal_output_for(stdout_is_terminal, term, no_color).colour;
}

PairInputs real_pair_inputs() {
  PairInputs in;
  in.wsl = real_wsl_probe();
  in.cloud_linked = [] { return load_cloud_link().has_value(); };
  in.remote_switch = config_remote_switch;
  in.remote_connected = remote_access_connected;
  in.clock = [] { return std::chrono::steady_clock::now(); };
  in.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  in.colour = terminal_output(STDOUT_FILENO).colour;
  in.out = cli_out;
  in.err = cli_err;
  return in;
}

bool remote_access_enabled(const PairInputs& inputs) {
  // The switch first: it is one file, the link may need the secret store.
  return inputs.remote_switch() && inputs.cloud_linked();
}

bool remote_access_enabled() { return remote_access_enabled(real_pair_inputs()); }

PairReach pair_reach(WslNetworking networking, bool remote_enabled) {
  if (networking != WslNetworking::kNat) return PairReach::kDirect;
  return remote_enabled ? PairReach::kViaRelay : PairReach::kBlocked;
}

int pair_flow(const PairOptions& options, const PairInputs& in) {
  const Writer w{in};

  // Folders are checked here, before anything is asked of the daemon. A
  // leading "~" stays as typed: the daemon expands it.
  const std::string current = current_folder().value_or("/");
  const std::string home = home_dir();
  std::vector<std::string> folders;
  for (const auto& typed : options.folders) {
    auto resolved = resolve_folder_arg(typed, current);
    if (!resolved) return w.stop(resolved.error());
    if (!folder_exists(*resolved, home))
      return w.stop("There is no folder " + typed + " on this computer.");
    folders.push_back(std::move(*resolved));
  }
  // A blank name still counts: it was asked for, just not sent.
  const bool options_given = options.name.has_value() || !options.folders.empty();

  const std::string address = lan_address();
  const WslNetworking networking = wsl_networking_mode_with(address, in.wsl);
  // Remote access matters only when the network cannot see this Linux.
  const PairReach reach =
      pair_reach(networking, networking == WslNetworking::kNat && remote_access_enabled(in));
  if (reach == PairReach::kViaRelay) wait_for_remote_access(in);
  if (reach == PairReach::kBlocked) return wsl_advice(w, address);

  const std::uint16_t port = resolve_port(options.port);
  auto client = new_cli_admin_client(port);
  auto asked = client.create_pairing_code(options.name.value_or(""), folders);
  PairingCode pairing;
  if (asked) {
    pairing = std::move(*asked);
  } else if (asked.error() == AdminError::kNotRunning && !options_given) {
    // The code waits in the store for the daemon, within its 15 minutes.
    w.err_lines({kNotRunningYet, start_hint()});
    auto code = issue_pairing_code(kPairingPlaceholderLabel, std::nullopt, std::nullopt);
    if (!code) return w.stop(kCouldNotIssue);
    pairing = PairingCode{std::move(*code), lan_ws_url(port)};
  } else if (asked.error() == AdminError::kRejected) {
    return w.stop(kRejected);
  } else {
    return w.stop(admin_error_text(asked.error(), start_hint()));
  }

  const bool any_network = is_wss_url(pairing.url);
  if (reach == PairReach::kViaRelay && !any_network) {
    w.err_lines({"Remote access is on but isn't connected yet, and your network can't see",
                 "this Linux. Check `quarlo remote status`, then run `quarlo pair`",
                 "again in a moment."});
    return kExitFailure;
  }

  std::optional<std::string> drawing;
  if (!options.no_qr) {
    const std::string payload = json::dump(pairing_qr_payload(pairing.url, pairing.code));
    auto drawn = in.colour ? qr_colour_drawing(payload) : qr_plain_drawing(payload);
    if (!drawn) return w.stop(kCouldNotDraw);
    drawing = std::move(*drawn);
  }

  std::string out;
  if (reach == PairReach::kViaRelay) out += std::string(kViaCloud) + "\n";
  if (drawing) {
    out += std::string(kScan) + "\n";
    out += std::string(any_network ? kAnyNetwork : kSameNetwork) + "\n\n";
  }
  out += std::string(kAddressLabel) + pairing.url + "\n";
  out += std::string(kCodeLabel) + pairing.code + "\n";
  out += "The code works once, for the next " + std::to_string(kCodeMinutes) + " minutes.\n";
  if (drawing) {
    out += "QR code cut off? Make the window at least " + std::to_string(line_count(*drawing) + 1) +
           " lines tall and run this again.\n";
    out += *drawing;
  }
  in.out(out);
  return kExitOk;
}

int run_pair(const PairOptions& options) {
  PairOptions chosen = options;
  // NO_QR counts when present at all, even empty.
  if (env_get("NO_QR")) chosen.no_qr = true;
  return pair_flow(chosen, real_pair_inputs());
}

}  // namespace quarlo::cli
