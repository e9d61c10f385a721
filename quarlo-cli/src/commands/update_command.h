// `quarlo update`: the check, and in ask and install modes the install of
// the standalone server package (cloud/update_install.h), with this
// program's service operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/update_install.h"

namespace quarlo::cli {

// The context `update` runs with: the built-in key, the cloud base, the
// install root, the service operations and this process's output.
UpdateContext update_context(std::uint16_t port);

// Step 13 of an install: rewrite the systemd unit for `current` when it
// differs, then `daemon-reload`; failures are warnings.
void refresh_service_definition(const std::string& install_root, std::uint16_t port);

// The yes/no prompt (yes by default); Esc is no, and nothing comes back
// when no question can be asked (no terminal, or it went away).
std::optional<bool> ask_yes_no_line(std::string_view question);

}  // namespace quarlo::cli
