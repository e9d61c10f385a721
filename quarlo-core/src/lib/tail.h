// The end of a text file that may be very large (a log that is never
// rotated): read backwards from its end in blocks until enough line feeds
// are found, so memory follows the size of the answer, never of the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

inline constexpr std::size_t kTailBlockBytes = 65536;
// However long its lines, no more than this much of a file's end is held:
// a line that begins before it is left out rather than read whole.
inline constexpr std::size_t kMaxTailBytes = 16 * 1024 * 1024;

// The last `n` lines of the file, oldest first, split as collect_lines
// splits (a carriage return before a line feed dropped, no empty line after
// a final line feed). Empty for n 0 (nothing is read), for a file that is
// missing, not a regular file or cannot be read, and when the bytes read
// are not UTF-8.
std::vector<std::string> read_last_lines(const std::string& path, std::size_t n,
                                         std::size_t max_bytes = kMaxTailBytes);
// The same, with U+FFFD for bytes that are not UTF-8; nothing (rather than
// no lines) when the file cannot be read.
std::optional<std::vector<std::string>> read_last_lines_lossy(const std::string& path,
                                                              std::size_t n,
                                                              std::size_t max_bytes = kMaxTailBytes);

}  // namespace quarlo
