// Unsigned decimal numbers as settings variables and command lines write
// them: an optional leading "+", then digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo {

// Nothing for an empty text, a lone "+", a "-", any other character or a
// value beyond 64 bits. The caller trims first where blanks are allowed.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);

}  // namespace quarlo
