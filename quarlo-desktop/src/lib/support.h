// The page's support form: filing a support request or feedback with the
// cloud's support desk, asking for a filed case's status, and the support
// address the cloud publishes. Requests carry no account credential; each
// filed case is kept in `support-cases.json` with its own token, the only
// way to read it back.
//
// One send a minute passes: the time of the last send that passed is
// process-wide, read from `support_clock()` under a lock held only for the
// test and the update, and set back when that send then fails.
//
// Blocking (a request takes up to 15 s); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/replaceable_clock.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/support_cases.h"

namespace quarlo::desktop {

inline constexpr std::chrono::seconds kSupportSendWindow{60};

// The clock of the rate limit; tests replace it.
ReplaceableClock& support_clock();
// Forgets the last send, as at the program's start.
void forget_last_support_send();

struct SupportCaseArgs {
  std::string message;
  std::optional<std::string> contact;
  std::optional<std::string> diagnostics;  // only its redacted first line is sent
  std::optional<std::string> kind;         // exactly "feedback" files feedback
};

// Files the case and keeps it; the sentence for the page when it fails.
Result<FiledCase> send_support_case(const DesktopContext& context, const SupportCaseArgs& args);

// Asks the cloud for a kept case's status and stores it into that case.
Result<std::string> support_case_status(const DesktopContext& context, std::string_view id);

// The published support address, or nothing; never fails.
std::optional<std::string> support_email_setting();

}  // namespace quarlo::desktop
