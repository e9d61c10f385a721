// Semantic versions (semver 2.0.0): parsing and precedence. Build metadata
// is kept but takes no part in precedence, as the standard says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers
};

// Nothing unless the whole text is one semantic version (no "v" prefix, no
// blanks, numeric identifiers without leading zeros, numbers that fit).
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence.
int semver_compare(const SemVer& a, const SemVer& b);

}  // namespace quarlo
