// The daemon's start-up housekeeping, run once before it takes its admin
// token, loads its device store or opens its listener: file modes of the
// data directory and credential files, what an older version left behind,
// sealing of older plain audit lines, audit upkeep, and the sessions that
// ended or were saved while the daemon was stopped. Nothing here stops the
// start: failures are ignored or reported as one line.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarlo {

// Set back to 0600 at every start, in this order.
inline constexpr std::array<std::string_view, 8> kCredentialFiles{
    "token",           "device-keys.json", "host-id",
    "host-key",        "pairing.json",     "push-tokens.json",
    "policy-refusals.pending", "anomalies.pending"};

void run_startup_housekeeping();

// The steps, for tests and for callers that need one of them alone.
void repair_data_dir_modes();
// Removes the temporary files of the store writers that a process which is
// gone left in the data directory and its folders (uploads excepted: they
// hold the user's files); a live process's are kept.
void remove_stale_temporary_files();
void remove_old_version_leftovers();
// Seals every plain line of every day file; true when every day is sealed
// (then the audit reader may refuse plain lines).
bool seal_plain_audit_days();
// Key reset, recording state and pruning, with one line per pruned day.
void run_startup_audit_upkeep();
// Ends the live sessions a failed device pin left refusing every device.
void sweep_sessions_left_refusing_devices();
// After a reboot (sessions.json older than the boot time) the saved sessions
// start again, as shells unless QUARLO_RESTORE_AGENTS is "1"; otherwise the
// list keeps only the live sessions. One line per restored or skipped
// session on standard output, written after the list's lock is released.
void restore_or_prune_saved_sessions();

}  // namespace quarlo
