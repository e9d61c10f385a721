// `quarlo support send` files a support case (or feedback) with the cloud
// service: only what the user wrote, the version and the kind of computer,
// never a credential. `quarlo support details` prints a report to paste
// into a message, with every secret of the data folder hidden.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli {

inline constexpr std::size_t kSupportLogLines = 60;

// Prints the outcome, or ends through exit_with_error.
void support_send(std::string_view message, bool feedback,
                  const std::optional<std::string>& contact);

// The report before redaction. `status` is the admin status reply's JSON
// text, nothing when the daemon could not be asked; `log` the last lines,
// nothing when the log could not be read.
std::string support_report(const std::optional<std::string>& status,
                           const std::optional<std::vector<std::string>>& log);

void support_details(std::optional<std::uint16_t> port_option);

}  // namespace quarlo::cli
