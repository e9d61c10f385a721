// This computer's stable identifier. macOS prints a hardware UUID from its
// I/O registry; on Linux the equivalent is the machine id that systemd and
// D-Bus keep (/etc/machine-id, else /var/lib/dbus/machine-id).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Looked up once per process and kept; nothing when no usable id exists.
// The secret store's wrap key and the machine hash both derive from it.
std::optional<std::string> platform_uuid();

// The first usable id among the files, read as text and trimmed. An id is
// unusable when it is shorter than 8 characters, made only of "0" and "-",
// or the "uninitialized" placeholder of a system's first boot.
std::optional<std::string> platform_uuid_from_files(const std::vector<std::string>& paths);

// The same test for one text.
std::optional<std::string> usable_platform_uuid(std::string_view text);

}  // namespace quarlo
