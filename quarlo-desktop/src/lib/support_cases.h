// The support cases filed from this computer: `support-cases.json` in the
// desktop's application data folder, one JSON array of cases, oldest first,
// written pretty (two-space indent, no final line feed; [] when empty).
// The file holds each case's token, so its folder is 0700 and the file
// 0600.
//
// Reading never fails: no home, no file, an unreadable or damaged file
// (not an array, an element that is no object, lacks a member, has one of
// another type or twice, text after the array) all give an empty list.
// Saving replaces the file whole (temporary file and rename); a damaged
// file is first copied aside (`support-cases.json.damaged-<seconds>`), and
// when that copy fails nothing is saved. One process-wide mutex wraps every
// load, change and save of `add_filed_case` and `set_case_status`, so
// overlapping filings and status refreshes keep each other's changes.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

inline constexpr const char* kSupportCasesName = "support-cases.json";

struct FiledCase {
  std::string id;
  std::string token;   // asks the cloud about this case
  std::string status;  // as the cloud last gave it
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &FiledCase::id), json::field("token", &FiledCase::token),
                      json::field("status", &FiledCase::status)};
  }
  bool operator==(const FiledCase&) const = default;
};

// The file's path; its folder is made (0700) first, a failure ignored.
// Nothing without a home folder.
std::optional<std::string> support_cases_path(const DesktopContext& context);

std::vector<FiledCase> load_support_cases(const DesktopContext& context);
// Replaces the file with the list; failures are ignored (and logged).
void save_support_cases(const DesktopContext& context, const std::vector<FiledCase>& cases);

// Reads a case list from the file's bytes; the reason when it is none.
Result<std::vector<FiledCase>> read_support_cases(std::string_view text);
// The file's text for the list.
std::string support_cases_text(const std::vector<FiledCase>& cases);

// Appends {"id":...,"token":...,"status":...} with no spaces.
void write_filed_case_json(const FiledCase& filed, std::string& out);

// The command `support_cases`: the list newest first, compact.
std::string support_cases_reply(const DesktopContext& context);

// The filing's change: the case appended at the end.
void add_filed_case(const DesktopContext& context, const FiledCase& filed);
// The status refresh's change: the first case with this id gets the
// status. False when there is none (nothing is written then).
bool set_case_status(const DesktopContext& context, std::string_view id, const std::string& status);

}  // namespace quarlo::desktop
