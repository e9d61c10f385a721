// The application handle the desktop's services are given: where this run
// of the desktop keeps its files and finds the program it ships. A plain
// record, filled once by `desktop_context` from the folder rules of
// desktop_paths.h and the running program's folder; tests build their own.
// Read-only once made, so any thread may read a copy.
#pragma once

#include <optional>
#include <string>

namespace quarlo::desktop {

struct DesktopContext {
  std::optional<std::string> home;
  // `.quarlo` in the home folder; `.quarlo` under the current folder without one.
  std::string data_dir;
  // The application log folder (lifecycle.log, daemon.log); none without a home.
  std::optional<std::string> log_dir;
  // The application support folder; none without a home.
  std::optional<std::string> support_dir;
  // The folder of the running desktop program, which ships `resources/quarlo`.
  std::optional<std::string> resource_dir;
  // `bundled_cli_path` of the resource folder; empty when that is unknown.
  std::string shipped_program;
};

// The context of this process: the folders of `desktop_paths` (worked out
// now, from the environment as it is) and the running program's folder.
DesktopContext desktop_context();

}  // namespace quarlo::desktop
