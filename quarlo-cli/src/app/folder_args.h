// Folder arguments as a user types them (`--folder`, `--add`, `--remove`):
// resolved against the current folder lexically, a leading "~" kept for the
// daemon to expand, and compared with each other on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo::cli {

// Trimmed; "~" and "~/…" as typed without trailing "/"; anything else made
// absolute against `current` and normalised ("." and ".." resolved, never
// above "/", no trailing "/"). Errors: "Type a folder." and "A folder name
// can't contain a comma or a line break.".
Result<std::string> resolve_folder_arg(std::string_view text, std::string_view current);

// A leading "~" replaced by the home folder, then the canonical path when the
// folder exists.
std::string expand_and_canonicalize(std::string_view text, std::string_view home);
// Whether it names an existing folder.
bool folder_exists(std::string_view text, std::string_view home);
// Whether two folder texts name the same folder.
bool same_folder(std::string_view a, std::string_view b, std::string_view home);

// The current folder, once per command: nothing when it cannot be read (it
// was deleted under us).
std::optional<std::string> current_folder();

}  // namespace quarlo::cli
