// Puts the shipped command-line program on the user's PATH: at every start
// a symbolic link `quarlo` in the first usable link folder leads to
// `resources/quarlo` of this copy of the desktop. It never replaces a file
// that is not its own (a link whose target ends in `resources/quarlo`, of
// any copy), reports nothing to the user and writes its outcome, at most
// one line and the legacy marker's, to the lifecycle log. Runs on a
// detached thread of its own; it shares nothing with other code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::desktop {

struct CliLinkFolder {
  std::string path;
  bool may_create = false;
};

struct CliInstallOptions {
  // Tried in order.
  std::vector<CliLinkFolder> folders;
  // The file by which older versions turned the installation off; removed.
  std::string legacy_marker;
  // The login shell's PATH, or nothing when it cannot be learned; asked at
  // most once per run, on first need.
  std::function<std::optional<std::string>()> login_path;
  std::function<void(std::string_view)> log;
};

// `/usr/local/bin` (never created), then `.local/bin` in the home folder
// (created), left out without a home. A test build replaces the first by
// the folder QUARLO_TEST_SYSTEM_BIN_DIR names and leaves it out without
// one, so no test writes into the real one.
std::vector<CliLinkFolder> cli_link_folders(const std::optional<std::string>& home);

// A symbolic link (not followed) whose stored target ends in the two
// components `resources` and `quarlo`.
bool is_our_cli_link(const std::string& path);

// Whether two paths name the same place component by component: repeated
// and trailing slashes make no difference; a relative one never equals an
// absolute one.
bool same_path(std::string_view a, std::string_view b);

// The login shell's PATH, a colon and this process's PATH; without the
// former "/usr/local/bin:" and this process's PATH.
std::string probed_path_text(const std::optional<std::string>& login_path);

void auto_install_cli(const std::string& shipped_path, const CliInstallOptions& options);

}  // namespace quarlo::desktop
