// Prompt details and replies: a notified prompt in structured form (the
// question, the choices with the keys that select them and what each means,
// and what the prompt is about), so that a phone can offer one-tap answers;
// and the check that a reply naming a prompt still finds that very prompt
// on the screen, once.
//
// `prompt_detail` is pure. `load_prompt_detail` and `check_reply_prompt`
// block (they may ask the session host for its screen): they hold the
// store's record lock only to read or update one record, never while the
// capture hook runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attention/prompt_detection.h"
#include "lib/json_record.h"

namespace quarlo {

class AttentionStore;

enum class OptionRole { kNone, kAllow, kAlways, kDeny };
enum class SubjectType { kCommand, kFile, kText };

struct PromptOption {
  std::string key;  // the exact characters to send
  std::string label;
  OptionRole role = OptionRole::kNone;
  bool operator==(const PromptOption&) const = default;
};

struct PromptSubject {
  SubjectType type = SubjectType::kText;
  std::string value;
  bool operator==(const PromptSubject&) const = default;
};

struct PromptDetail {
  std::string promptId;
  PromptKind kind = PromptKind::kMenu;
  std::string question;
  std::vector<PromptOption> options;
  std::optional<PromptSubject> subject;
  std::optional<std::string> diff;
};

// The most characters a question or subject keeps, and the most lines of a
// diff.
inline constexpr std::size_t kDisplayTextChars = 2000;
inline constexpr std::size_t kDiffLines = 200;

// Without control characters other than line feed (U+0000-U+001F but
// U+000A, U+007F-U+009F), at most the first 2000 characters left.
std::string sanitize_display_text(std::string_view text);

// The detail of `detection`, which was found in `text`.
PromptDetail prompt_detail(std::string_view text, const PromptDetection& detection,
                           std::string prompt_id);

// The written form, members in declared order ("promptId", "kind",
// "question", "subject" and "diff" when present, "options").
json::OrderedJson prompt_detail_json(const PromptDetail& detail);

// The detail of the session's notified, unanswered prompt while the screen
// still shows it; nothing otherwise.
std::optional<PromptDetail> load_prompt_detail(AttentionStore& store, std::string_view session_id);

enum class ReplyCheck { kMatched, kChanged };
// Whether the session's prompt still carries `prompt_id` and is still on
// the screen; a match clears the id, so it is answered once.
ReplyCheck check_reply_prompt(AttentionStore& store, std::string_view session_id,
                              std::string_view prompt_id);

}  // namespace quarlo
