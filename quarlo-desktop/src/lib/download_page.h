// The address of the download page that the last update check in download
// mode named: one process-wide value behind its own lock, written only by
// that check and read by the command that opens the page. Any thread.
#pragma once

#include <optional>
#include <string>

namespace quarlo::desktop {

void remember_download_page(std::string address);

// A copy, taken under the lock; nothing before any check in download mode.
std::optional<std::string> download_page_address();

}  // namespace quarlo::desktop
