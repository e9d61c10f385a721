// Self-update of the standalone server package: after a check finds a newer
// version, download its archive, check its minisign signature against the
// key built into this program, unpack it beside the installed versions,
// switch the `current` link, restart the daemon and wait for the new
// version to answer; when it does not, switch back and restart the old one.
//
// Install layout in the install root (`.local/share/quarlo`):
//   <version>/            one installed version (`quarlo`, `.headless`, ...)
//   current               link to the bare name of the active version
//   .current.new          the next `current`, renamed over it (one atomic switch)
//   <version>.partial/    staging folder while unpacking
//   .<version>.old-<pid>/ an existing folder of the same version, moved aside
//
// Nothing the user sees changes before the switch: every refusal before it
// leaves the versions, `current` and the service as they were. Downloaded
// code is never run before its signature is verified.
//
// Runs on the command line's one thread; the service operations come from
// the command line through the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo {

enum class UpdateMode { kCheck, kAsk, kInstall };

inline constexpr std::size_t kMaxUpdateBytes = 268435456;  // 256 MiB

struct UpdateContext {
  std::string running_version;
  std::string base;         // the update server's base address
  std::string trusted_key;  // Base64 (or text) of a minisign public-key file
  std::optional<std::string> ca_file;
  std::string install_root;
  std::uint16_t port = 38787;
  std::chrono::milliseconds start_wait{20000};
  std::size_t max_download = kMaxUpdateBytes;
  std::chrono::milliseconds check_timeout{15000};
  std::vector<std::chrono::milliseconds> check_delays{std::chrono::seconds(2)};
  std::chrono::milliseconds download_timeout{300000};
  std::chrono::milliseconds version_limit{10000};
  // Lines to standard output and standard error.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The service operations of the command line.
  std::function<Result<std::string>(const std::string& program_dir, std::uint16_t port)> restart;
  std::function<std::optional<std::string>()> daemon_exe;
  // Rewrites the service definition when it differs; warns, never fails.
  std::function<void()> refresh_service_definition;
  // `systemctl --user reset-failed quarlo.service` where that applies.
  std::function<void()> reset_failed;
  // Asks the yes/no question; nothing when it cannot be asked.
  std::function<std::optional<bool>(std::string_view question)> ask_yes_no;
};

// The whole command after the caller's own checks; returns the status.
// Fatal texts go to `err` as "quarlo: <text>".
int run_update(UpdateMode mode, const UpdateContext& ctx);

// The download of a package (redirects only to https, at most
// `max_bytes`), held in memory; the failure text (without an ending).
struct DownloadOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{300000};
  std::size_t max_bytes = kMaxUpdateBytes;
  std::optional<std::string> ca_file;
};
Result<std::string> download_update(const std::string& url, const DownloadOptions& options);

// What an unpacked package must hold: `files` present, `programs` regular
// executable files, and `version_program`, run with --version, printing
// "quarlo <version>". `what` names the package in the refusal.
struct PackageLayout {
  std::vector<std::string> files;
  std::vector<std::string> programs;
  std::string version_program;
  std::string what;
};
// `.headless` and `quarlo`.
PackageLayout server_package_layout();

struct StageLimits {
  std::chrono::milliseconds unpack{300000};
  std::chrono::milliseconds version{10000};
};

// Unpacks the archive (its top folder stripped) into a fresh folder
// `staging` and checks it against the layout; the failure text (without an
// ending). The caller removes `staging` after a failure.
Status stage_package(const std::string& staging, const std::string& archive, const std::string& version,
                     const PackageLayout& layout, const StageLimits& limits);

// The file name the target of `current` names; nothing when `current` is
// missing or not a link.
std::optional<std::string> installed_version(const std::string& install_root);

// The text itself when it begins with "untrusted comment:", else its
// standard Base64 decoding, which must be UTF-8.
Result<std::string> decode_minisign_text(std::string_view text);

// A valid semantic version made only of ASCII letters, digits, ".", "-", "+".
bool is_version_name(std::string_view text);

// "quarlo-<version>-linux-<arch>.tar.gz".
std::string expected_archive_name(std::string_view version);

// The refusal text, or nothing when the archive verifies.
std::optional<std::string> verify_update(std::string_view trusted_key, std::string_view signature,
                                         std::string_view archive, std::string_view expected_name);

// Points `current` at the version; returns the version it named before.
Result<std::optional<std::string>> switch_current(const std::string& install_root,
                                                  const std::string& version);

bool wait_until_running(const std::string& version_dir, std::uint16_t port,
                        std::chrono::milliseconds wait,
                        const std::function<std::optional<std::string>()>& daemon_exe);

// Removes a folder with everything in it, or a file or link; failures ignored.
void remove_path(const std::string& path);

// Removes version folders, staging folders and moved-aside folders other
// than the kept names.
void clean_install_root(const std::string& install_root, const std::vector<std::string>& keep);

// The ask mode's text before the question.
std::string update_offer_text(std::string_view running, std::string_view offered,
                              std::string_view notes);

}  // namespace quarlo
