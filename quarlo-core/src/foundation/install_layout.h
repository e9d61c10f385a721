// How this copy of the program was installed: inside the desktop
// application's bundle, by a system package, shipped in the `resources`
// folder beside the desktop program, or as a standalone copy marked by an
// empty `.headless` file beside the program. The service-control
// commands use it to leave alone a copy the desktop or the package manager
// owns.
#pragma once

#include <optional>
#include <string>

namespace quarlo {

inline constexpr const char* kHeadlessMarker = ".headless";
// The desktop program, whose folder holds the shipped copy in `resources`.
inline constexpr const char* kDesktopProgramName = "quarlo-desktop";

// The folder of the running program (canonical when it can be made so);
// nothing when the program's path is unknown or has no parent.
std::optional<std::string> program_folder();

// The running executable's path as the kernel names it (/proc/self/exe),
// or nothing when it cannot be read.
std::optional<std::string> own_executable_path();

// The rules over a given program folder.
bool is_managed_install_in(const std::optional<std::string>& folder);
std::optional<std::string> headless_install_dir_in(const std::optional<std::string>& folder);

// For this program: installed by the desktop application or a package.
bool is_managed_install();
// The program folder of a standalone install; worked out once per process.
std::optional<std::string> headless_install_dir();

}  // namespace quarlo
