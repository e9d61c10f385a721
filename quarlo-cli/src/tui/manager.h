// The full-screen manager of this computer: phones, sessions and the
// computer's actions on one terminal screen.
#pragma once

#include <cstdint>

namespace quarlo::cli {

// Until the user quits, or at once when the screen cannot be opened (after
// its message on standard error). Either way the command ends with status 0.
void run_manager(std::uint16_t port);

}  // namespace quarlo::cli
