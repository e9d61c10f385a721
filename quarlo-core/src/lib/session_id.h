// Session ids travel into socket names, log lines and URLs: only a small
// alphabet is ever accepted.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarlo {

inline constexpr std::size_t kMaxSessionIdLen = 64;

// 1 to 64 characters from A-Z, a-z, 0-9, "-" and "_".
bool is_valid_session_id(std::string_view id);

// At least one character, each from A-Z, a-z, 0-9, "-" and "_" (the alphabet
// of session ids, agent names and device ids), with no length limit.
bool is_id_text(std::string_view text);

}  // namespace quarlo
