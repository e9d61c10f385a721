// The usage-report notice: shown once per data folder, on the daemon's
// first start, unless the user already decided about the usage report.
#pragma once

#include <string>

namespace quarlo {

// `usage-notice-ack` in the data folder: when the notice was first shown,
// Unix milliseconds in decimal, no line feed.
std::string usage_notice_ack_path();

// The notice, ending with the privacy page's usage-counts address.
std::string usage_notice_text();

// Prints the notice when QUARLO_USAGE_REPORT is absent (set to anything,
// even empty, is a decision already made) and the ack file does not exist;
// the ack is written first, and a failed write only means the notice comes
// again at the next start.
void show_usage_notice();

}  // namespace quarlo
