#include "attention/prompt_detection.h"

#include <algorithm>

#include "attention/text_clean.h"
#include "lib/char_class.h"
#include "lib/lines.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// The prompts of the agents we know, as their screens word them. Matched
// one line at a time.
struct Patterns {
  Regex question{
      R"((?i)do you want|proceed\?|overwrite\?|continue\?|apply this|make this edit|would you like to|allow execution|grant (?:these )?permissions|allow .{1,80}\?)"};
  Regex option{R"(^\s*[>❯›●○◯]?\s*([1-9])[.)]\s+(.+?)\s*$)"};
  Regex menu_hint{R"((?i)enter to (?:select|confirm)|esc to cancel|↑/↓|use (?:the )?arrow keys)"};
  Regex yes_no{R"((?i)(\(y(?:es)?(?:/no?)?\)|\[y/n\]|\[Y/n\]|\[y/N\]))"};
  Regex navigation{R"((?i)↑\s*/?\s*↓\s*(?:to\s+)?navigate|navigate\s*·\s*enter)"};
  Regex text_question{
      R"((?i)^(?:enter your response|type your answer|tell opencode what to do differently)\b)"};
  Regex submit{R"((?i)enter to submit|^enter confirm\b)"};
};

const Patterns& patterns() {
  // Never destroyed: an output thread may still match while the process exits.
  static const Patterns* p = new Patterns;
  return *p;
}

constexpr std::string_view kNoQuestion = "Waiting for your choice";
// A dialog's choices lie at most this many lines below its title, among
// the last three lines.
constexpr std::size_t kDialogReach = 12;
constexpr std::size_t kDialogTail = 3;
// A text prompt's submit hint among the last three lines, its request at
// most six lines above the hint, its question at most four above that.
constexpr std::size_t kSubmitTail = 3;
constexpr std::size_t kRequestReach = 6;
constexpr std::size_t kTextQuestionReach = 4;
// An arrow menu's question at most ten lines above its navigation hint,
// with at least two choices of at most 100 characters between.
constexpr std::size_t kArrowQuestionReach = 10;
constexpr std::size_t kArrowMinChoices = 2;
constexpr std::size_t kArrowChoiceChars = 100;
constexpr std::size_t kRuleMinChars = 8;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The last `n` characters.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t total = count_chars(s);
  if (total <= n) return s;
  return s.substr(truncate_chars(s, total - n).size());
}

bool is_box_drawing(char32_t c) { return c >= 0x2500 && c <= 0x257F; }
bool is_dashed(char32_t c) { return (c >= 0x2504 && c <= 0x250B) || (c >= 0x254C && c <= 0x254F); }


// The text without a leading run of the characters `strip` accepts.
template <class Pred>
std::string_view drop_leading(std::string_view s, Pred strip) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = utf8_decode_at(s, i);
    if (!c || !strip(*c)) return s.substr(at);
  }
  return s.substr(s.size());
}

bool is_border(char32_t c) { return c == U'│' || c == U'┃' || c == U'|'; }

std::string_view drop_trailing_borders(std::string_view s) {
  for (;;) {
    if (s.ends_with('|')) {
      s.remove_suffix(1);
    } else if (s.ends_with("│") || s.ends_with("┃")) {
      s.remove_suffix(3);
    } else {
      return s;
    }
  }
}

bool label_starts_with_word(std::string_view label, std::string_view word) {
  std::string l = ascii_lower(drop_leading(label, is_unicode_space));
  if (!std::string_view(l).starts_with(word)) return false;
  std::string_view rest = std::string_view(l).substr(word.size());
  if (rest.empty()) return true;
  for (std::string_view after : {"-", "—", " ", "!", ",", "."})
    if (rest.starts_with(after)) return true;
  return false;
}

std::string alnum_of_lines(const std::vector<std::string>& lines, std::size_t from,
                           std::size_t to_excl) {
  std::string out;
  for (std::size_t i = from; i < to_excl; ++i) out += alnum_only(lines[i]);
  return out;
}

PromptDetection make_detection(const std::vector<std::string>& lines, std::string_view question,
                               std::size_t question_line, std::size_t first_line,
                               std::size_t end_line, PromptKind kind, PromptLayout layout) {
  PromptDetection d;
  d.question = std::string(truncate_chars(question, kPromptQuestionChars));
  d.fingerprint = prompt_fingerprint_text(lines, question_line, end_line);
  d.preceding = alnum_of_lines(lines, 0, question_line);
  d.kind = kind;
  d.question_line = question_line;
  d.first_line = first_line;
  d.end_line = end_line;
  d.layout = layout;
  return d;
}

// Rule A: a list numbered from 1 in sequence under a question, or followed
// by a hint on how to choose.
std::optional<PromptDetection> numbered_menu(const std::vector<std::string>& lines,
                                             std::size_t start) {
  const Patterns& p = patterns();
  unsigned taken = 0;  // the last option number taken
  std::optional<std::size_t> question_line, qmark_line, first_option, last_option;
  std::string first_label, second_label, last_label;
  bool hint = false;
  for (std::size_t i = start; i < lines.size(); ++i) {
    std::string_view c = clean_prompt_line(lines[i]);
    if (taken == 0 && p.question.search(c)) question_line = i;
    auto option = p.option.find(c);
    if (taken != 0) {
      if (p.menu_hint.search(c)) hint = true;
    } else if (!option && c.ends_with('?')) {
      qmark_line = i;
    }
    if (!option) continue;
    unsigned number = static_cast<unsigned>((*option)[1]->front() - '0');
    if (number != taken + 1) continue;
    std::string label((*option)[2].value_or(std::string_view{}));
    if (taken == 0) {
      first_label = label;
      first_option = i;
    }
    if (number == 2) second_label = label;
    last_option = i;
    last_label = std::move(label);
    taken = number;
  }
  if (taken < 2) return std::nullopt;

  std::size_t qline;
  std::string_view question;
  if (question_line) {
    qline = *question_line;
    question = clean_prompt_line(lines[qline]);
  } else if (hint) {
    qline = qmark_line.value_or(*first_option);
    question = qmark_line ? clean_prompt_line(lines[*qmark_line]) : kNoQuestion;
  } else {
    return std::nullopt;
  }

  PromptKind kind = PromptKind::kMenu;
  if (is_affirmative_label(first_label)) {
    kind = PromptKind::kMenuYes;
    if (taken != 2 && is_always_label(second_label) && is_negative_label(last_label))
      kind = PromptKind::kMenuAllowAlways;
  }
  return make_detection(lines, question, qline, *first_option, *last_option, kind,
                        PromptLayout::kNumbered);
}

// Rule P: a "permission required" dialog whose choices close the screen.
std::optional<PromptDetection> permission_dialog(const std::vector<std::string>& lines,
                                                 std::size_t start) {
  const std::size_t n = lines.size();
  std::optional<std::size_t> dialog;
  for (std::size_t i = n; i-- > start;) {
    std::string_view c = clean_prompt_line(lines[i]);
    if (c.empty()) continue;
    if (ascii_lower(c).find("permission required") != std::string::npos) {
      dialog = i;
      break;
    }
  }
  if (!dialog || *dialog == n - 1) return std::nullopt;
  std::optional<std::size_t> choice;
  bool keys = false;
  for (std::size_t j = *dialog + 1; j < n; ++j) {
    std::string_view c = clean_prompt_line(lines[j]);
    bool once = c.find("Allow once") != c.npos && c.find("Reject") != c.npos;
    bool letters = c.find("Allow (a)") != c.npos && c.find("Deny (d)") != c.npos;
    if (once || letters) {
      choice = j;
      keys = c.find("Allow (a)") != c.npos;
      break;
    }
  }
  if (!choice || *choice + kDialogTail < n || *choice - *dialog > kDialogReach)
    return std::nullopt;
  std::string_view question = drop_leading(clean_prompt_line(lines[*dialog]), [](char32_t c) {
    return c == U'△' || is_unicode_space(c);
  });
  return make_detection(lines, question, *dialog, *dialog, *choice, PromptKind::kMenu,
                        keys ? PromptLayout::kPermissionKeys : PromptLayout::kPermissionOnce);
}

// Index of the first line, going up from `from` to `lowest` (both included),
// for which `test` holds.
template <class Test>
std::optional<std::size_t> find_up(std::size_t from, std::size_t lowest, Test test) {
  for (std::size_t i = from + 1; i-- > lowest;)
    if (test(i)) return i;
  return std::nullopt;
}

std::size_t lowest_of(std::size_t i, std::size_t reach, std::size_t start) {
  return i >= start + reach ? i - reach : start;
}

// Rule C: a box asking for free text, closed by a submit hint.
std::optional<PromptDetection> text_entry(const std::vector<std::string>& lines,
                                          std::size_t start) {
  const Patterns& p = patterns();
  const std::size_t n = lines.size();
  auto cleaned = [&](std::size_t i) { return clean_prompt_line(lines[i]); };
  auto submit = find_up(n - 1, lowest_of(n - 1, kSubmitTail - 1, start),
                        [&](std::size_t i) { return p.submit.search(cleaned(i)); });
  if (!submit || *submit == start) return std::nullopt;
  auto request = find_up(*submit - 1, lowest_of(*submit, kRequestReach, start),
                         [&](std::size_t i) { return p.text_question.search(cleaned(i)); });
  if (!request) return std::nullopt;
  std::optional<std::size_t> q;
  if (*request > start)
    q = find_up(*request - 1, lowest_of(*request, kTextQuestionReach, start),
                [&](std::size_t i) { return cleaned(i).ends_with('?'); });
  std::size_t qline = q.value_or(*request);
  return make_detection(lines, cleaned(qline), qline, qline, *submit, PromptKind::kText,
                        PromptLayout::kTextEntry);
}

// Rule D: a question over short choices, closed by a hint to use the arrows.
std::optional<PromptDetection> arrow_menu(const std::vector<std::string>& lines,
                                          std::size_t start) {
  const std::size_t n = lines.size();
  auto cleaned = [&](std::size_t i) { return clean_prompt_line(lines[i]); };
  if (!patterns().navigation.search(cleaned(n - 1)) || n - 1 <= start) return std::nullopt;
  auto q = find_up(n - 2, lowest_of(n - 1, kArrowQuestionReach, start),
                   [&](std::size_t i) { return cleaned(i).ends_with('?'); });
  if (!q || n - 1 - *q - 1 < kArrowMinChoices) return std::nullopt;
  for (std::size_t i = *q + 1; i < n - 1; ++i)
    if (count_chars(cleaned(i)) > kArrowChoiceChars) return std::nullopt;
  return make_detection(lines, cleaned(*q), *q, *q, n - 1, PromptKind::kMenu,
                        PromptLayout::kArrowMenu);
}

// Rule E: a yes/no marker on the last line.
std::optional<PromptDetection> yes_no_marker(const std::vector<std::string>& lines,
                                             std::size_t start) {
  auto last = find_up(lines.size() - 1, start,
                      [&](std::size_t i) { return !trim_space(lines[i]).empty(); });
  if (!last) return std::nullopt;
  std::string_view line = trim_space(lines[*last]);
  if (!patterns().yes_no.search(line)) return std::nullopt;
  return make_detection(lines, line, *last, *last, *last, PromptKind::kYesno,
                        PromptLayout::kYesNoMarker);
}

}  // namespace

std::string_view clean_prompt_line(std::string_view line) {
  std::string_view s = drop_leading(trim_space(line), is_border);
  s = drop_trailing_borders(s);
  return trim_space(s);
}

bool is_rule_line(std::string_view line) {
  std::size_t count = 0, box = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    auto c = utf8_decode_at(line, i);
    if (c && is_unicode_space(*c)) continue;
    ++count;
    if (c && is_box_drawing(*c)) ++box;
  }
  return count >= kRuleMinChars && box * 5 >= count * 4;
}

std::string alnum_only(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto c = utf8_decode_at(text, i);
    if (c && is_alphanumeric(*c)) out.append(text.substr(at, i - at));
  }
  return out;
}

std::string prompt_fingerprint_text(const std::vector<std::string>& lines, std::size_t from,
                                    std::size_t to) {
  // Collected bottom-up, each line's letters before those below it.
  std::vector<std::string> parts;
  std::size_t collected = 0;
  for (std::size_t i = std::min(from, lines.size()); i-- > 0 && collected < kFingerprintAboveChars;) {
    if (is_rule_line(lines[i]) && !has_dashed(lines[i])) break;
    parts.push_back(alnum_only(lines[i]));
    collected += count_chars(parts.back());
  }
  std::string above;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) above += *it;
  std::string out(last_chars(above, kFingerprintAboveChars));
  out += '|';
  for (std::size_t i = from; i <= to && i < lines.size(); ++i) out += alnum_only(lines[i]);
  return out;
}

bool is_affirmative_label(std::string_view label) {
  return label_starts_with_word(label, "yes") || label_starts_with_word(label, "allow");
}

bool is_negative_label(std::string_view label) { return label_starts_with_word(label, "no"); }

bool is_always_label(std::string_view label) {
  std::string l = ascii_lower(label);
  for (std::size_t at; (at = l.find("’")) != std::string::npos;) l.replace(at, 3, "'");
  for (std::string_view phrase : {"always", "don't ask again", "do not ask again", "allow all",
                                  "accept edits", "auto-approve", "for this session"})
    if (l.find(phrase) != std::string::npos) return true;
  return false;
}

std::optional<PromptDetection> classify_prompt_lines(const std::vector<std::string>& lines,
                                                     std::size_t start) {
  if (start >= lines.size()) return std::nullopt;
  if (auto r = numbered_menu(lines, start)) return r;
  if (auto r = permission_dialog(lines, start)) return r;
  if (auto r = text_entry(lines, start)) return r;
  if (auto r = arrow_menu(lines, start)) return r;
  return yes_no_marker(lines, start);
}

bool has_dashed(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (auto c = utf8_decode_at(line, i); c && is_dashed(*c)) return true;
  }
  return false;
}

std::optional<std::pair<unsigned, std::string>> match_option_line(std::string_view line) {
  auto m = patterns().option.find(line);
  if (!m) return std::nullopt;
  return std::pair<unsigned, std::string>(static_cast<unsigned>((*m)[1]->front() - '0'),
                                          std::string((*m)[2].value_or(std::string_view{})));
}

bool is_menu_hint(std::string_view line) { return patterns().menu_hint.search(line); }

std::optional<PromptDetection> detect_prompt(std::string_view text, std::size_t window) {
  std::vector<std::string> lines;
  for (auto& line : collect_lines(text)) {
    line.resize(trim_space_end(line).size());
    if (!line.empty()) lines.push_back(std::move(line));
  }
  const std::size_t n = lines.size();
  auto found = classify_prompt_lines(lines, n > window ? n - window : 0);
  while (found) {
    auto next = classify_prompt_lines(lines, found->end_line + 1);
    // A yes/no marker never displaces a prompt found above it.
    if (!next || next->kind == PromptKind::kYesno) break;
    found = std::move(next);
  }
  return found;
}

}  // namespace quarlo
