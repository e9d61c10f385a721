// The session's metadata map and name rules: which keys a client may set and
// what values they take. The daemon's session routes share the name rule.
#pragma once

#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "lib/result.h"
#include "session_host/protocol.h"

namespace quarlo::session_host {

inline constexpr std::size_t kMaxSessionNameChars = 64;
inline constexpr std::size_t kMaxRootBytes = 4096;
inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxDevices = 256;
inline constexpr std::size_t kMaxDeviceIdLen = 128;

// The trimmed name, or one of "name must not be empty", "name must be at
// most 64 characters", "name must not contain control characters".
Result<std::string> validate_session_name(std::string_view text);

// The value to store for `key` (null: remove the key), or nothing when the
// key or the value is refused.
std::optional<json::Json> normalize_meta_value(std::string_view key, const json::Json& value);

// Frame 0x85: the map as one compact JSON object, keys ascending.
std::string encode_meta_frame(const protocol::MetaMap& meta);

}  // namespace quarlo::session_host
