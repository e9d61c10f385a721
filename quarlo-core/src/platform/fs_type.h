// The type name of the file system a path lies on. macOS reports it through
// statfs; on Linux the name comes from /proc/self/mountinfo, taking the
// longest mount point that contains the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// Nothing when the path does not resolve or the table cannot be read.
std::optional<std::string> fs_type_name(const std::string& path);

// The lookup itself, over a mountinfo text and a canonical absolute path.
std::optional<std::string> fs_type_from_mountinfo(std::string_view mountinfo,
                                                  std::string_view canonical_path);

}  // namespace quarlo
