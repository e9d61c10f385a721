#include "attention/prompt_detail.h"

#include <algorithm>
#include <mutex>

#include "attention/attention.h"
#include "lib/char_class.h"
#include "lib/lines.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

struct Patterns {
  Regex edit_file{R"((?i)^(?:edit|create|write|update|overwrite) file\b)"};
  Regex question_prefix{R"(^\?\s{1,3}\S)"};
  Regex edit_target{R"((?i)(?:edit to|create|write to|overwrite)\s+(\S+?)\s*\?\s*$)"};
  Regex tool_word{R"((?i)^(?:edit|write|create|patch)$)"};
  Regex key_hint_suffix{R"(\s*\((?:esc|shift\+tab|ctrl\+\w|[a-z])\)\s*$)"};
};

const Patterns& patterns() {
  // Never destroyed: an output thread may still match while the process exits.
  static const Patterns* p = new Patterns;
  return *p;
}

// A box's top-left corner: the block above a question starts below it.
constexpr std::string_view kBoxCorners[] = {"\u250C", "\u256D"};
// How far above the question the block's start is looked for.
constexpr std::size_t kBlockReach = 400;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// Every line, trailing white space removed, the empty ones kept; and where
// each non-empty line (as the detection counts them) sits among them.
struct Lines {
  std::vector<std::string> all;
  std::vector<std::size_t> of_nonempty;

  explicit Lines(std::string_view text) {
    for (auto& line : collect_lines(text)) {
      line.resize(trim_space_end(line).size());
      if (!line.empty()) of_nonempty.push_back(all.size());
      all.push_back(std::move(line));
    }
  }
  std::size_t at(std::size_t nonempty) const {
    return nonempty < of_nonempty.size() ? of_nonempty[nonempty] : all.size();
  }
  std::string_view raw(std::size_t i) const { return all[i]; }
  std::string_view clean(std::size_t i) const { return clean_prompt_line(all[i]); }
};

// The subject made of a value: trimmed and cleaned; empty means none.
std::optional<PromptSubject> subject_of(SubjectType type, std::string_view value) {
  std::string v = sanitize_display_text(trim_space(value));
  v = std::string(trim_space(v));
  if (v.empty()) return std::nullopt;
  return PromptSubject{type, std::move(v)};
}

std::optional<std::string> edit_target(std::string_view question) {
  auto m = patterns().edit_target.find(question);
  if (!m || !(*m)[1]) return std::nullopt;
  return std::string(*(*m)[1]);
}

std::string_view drop_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = utf8_decode_at(s, i);
    if (!c || !is_unicode_space(*c)) return s.substr(at);
  }
  return s.substr(s.size());
}

std::string_view drop_leading_non_alnum(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = utf8_decode_at(s, i);
    if (c && is_alphanumeric(*c)) return s.substr(at);
  }
  return s.substr(s.size());
}

std::vector<PromptOption> yes_no_options(std::string_view question_line) {
  const std::string w = ascii_lower(question_line);
  const bool long_words = w.find("(yes") != std::string::npos;
  std::vector<PromptOption> out{{long_words ? "yes\r" : "y\r", "Yes", OptionRole::kAllow},
                                {long_words ? "no\r" : "n\r", "No", OptionRole::kDeny}};
  const std::string plain = replace_all(w, "\u2019", "'");
  if (plain.find("(a)ll") != std::string::npos) out.push_back({"a\r", "All", OptionRole::kAlways});
  if (plain.find("(s)kip all") != std::string::npos)
    out.push_back({"s\r", "Skip all", OptionRole::kNone});
  if (plain.find("(d)on't ask again") != std::string::npos)
    out.push_back({"d\r", "Don't ask again", OptionRole::kNone});
  return out;
}

std::vector<PromptOption> numbered_options(const Lines& l, std::size_t f, std::size_t e,
                                           PromptKind kind) {
  std::vector<PromptOption> out;
  for (std::size_t i = f; i < l.all.size(); ++i) {
    const std::string_view c = l.clean(i);
    if (auto option = match_option_line(c)) {
      if (i > e || option->first != out.size() + 1) break;
      out.push_back({std::to_string(option->first), option->second, OptionRole::kNone});
    } else if (c.empty() || is_menu_hint(c)) {
      if (i >= e) break;
    } else if (!out.empty()) {
      // A wrapped label; the last choice's lines may run past the end line.
      out.back().label += " " + std::string(trim_space(c));
    }
  }
  for (auto& o : out) {
    std::string label = o.label;
    if (auto m = patterns().key_hint_suffix.find(label)) {
      const std::size_t at = static_cast<std::size_t>((*m)[0]->data() - label.data());
      label.erase(at, (*m)[0]->size());
    }
    o.label = sanitize_display_text(trim_space(label));
  }
  const bool yes_menu = kind == PromptKind::kMenuYes || kind == PromptKind::kMenuAllowAlways;
  const std::size_t m = out.size();
  for (std::size_t n = 0; n < m; ++n) {
    OptionRole& role = out[n].role;
    if (n == 0) {
      role = yes_menu ? OptionRole::kAllow : OptionRole::kNone;
    } else if (n == 1 && kind == PromptKind::kMenuAllowAlways) {
      role = OptionRole::kAlways;
    } else if (n == 1 && kind == PromptKind::kMenuYes && m == 2) {
      role = is_negative_label(out[n].label) ? OptionRole::kDeny : OptionRole::kNone;
    } else if (n >= 2 && n == m - 1 && yes_menu && is_negative_label(out[n].label)) {
      role = OptionRole::kDeny;
    }
  }
  return out;
}

std::optional<PromptSubject> permission_subject(const Lines& l, std::size_t v, std::size_t e) {
  for (std::size_t i = v + 1; i < e; ++i) {
    const std::string_view c = l.clean(i);
    if (c.starts_with("$ ")) return subject_of(SubjectType::kCommand, c.substr(2));
    if (c.starts_with("Command: ")) return subject_of(SubjectType::kCommand, c.substr(9));
    if (c.starts_with("Path: ")) return subject_of(SubjectType::kFile, c.substr(6));
  }
  for (std::size_t i = v + 1; i < e; ++i) {
    const std::string_view c = l.clean(i);
    if (trim_space(c).empty()) continue;
    const std::string_view stripped = drop_leading_non_alnum(c);
    const std::size_t space = stripped.find(' ');
    if (space != std::string_view::npos && patterns().tool_word.search(stripped.substr(0, space)))
      return subject_of(SubjectType::kFile, stripped.substr(space + 1));
    return subject_of(SubjectType::kText, stripped);
  }
  return std::nullopt;
}

// The file named on the line after an edit header, when `first` is one.
std::optional<std::string> file_after_header(const Lines& l, std::optional<std::size_t> first,
                                             std::size_t v) {
  if (!first || !patterns().edit_file.search(l.clean(*first))) return std::nullopt;
  for (std::size_t i = *first + 1; i < v; ++i) {
    if (l.clean(i).empty()) continue;
    if (is_rule_line(l.raw(i))) return std::nullopt;
    return std::string(l.clean(i));
  }
  return std::nullopt;
}

void menu_subject(const Lines& l, std::size_t v, std::size_t f, const std::string& question,
                  PromptDetail& out) {
  for (std::size_t i = v + 1; i < f; ++i)
    if (l.clean(i).starts_with("$ ")) {
      out.subject = subject_of(SubjectType::kCommand, l.clean(i).substr(2));
      return;
    }

  std::optional<std::size_t> start;
  for (std::size_t walked = 0, i = v; walked < kBlockReach && i > 0; ++walked) {
    --i;
    const std::string_view raw = l.raw(i);
    const std::string_view lead = drop_leading_space(raw);
    if ((is_rule_line(raw) && !has_dashed(raw)) || lead.starts_with(kBoxCorners[0]) ||
        lead.starts_with(kBoxCorners[1])) {
      start = i + 1;
      break;
    }
    if (patterns().question_prefix.search(l.clean(i))) {
      start = i;
      break;
    }
  }
  auto target_subject = [&] {
    auto target = edit_target(question);
    return target ? subject_of(SubjectType::kFile, *target) : std::nullopt;
  };
  if (!start) {
    out.subject = target_subject();
    return;
  }

  std::optional<std::size_t> first;
  for (std::size_t i = *start; i < v; ++i)
    if (!l.clean(i).empty()) {
      first = i;
      break;
    }
  const bool file_edit = (first && patterns().edit_file.search(l.clean(*first))) ||
                         patterns().edit_target.search(question);
  auto file_subject = [&] {
    if (auto file = file_after_header(l, first, v)) return subject_of(SubjectType::kFile, *file);
    return target_subject();
  };

  std::vector<std::size_t> dashed;
  for (std::size_t i = *start; i < v; ++i)
    if (has_dashed(l.raw(i)) && is_rule_line(l.raw(i))) dashed.push_back(i);

  if (dashed.size() >= 2) {
    const std::size_t from = dashed[dashed.size() - 2] + 1, to = dashed.back();
    if (file_edit) {
      std::vector<std::string> inner;
      for (std::size_t i = from; i < to && inner.size() < kDiffLines; ++i)
        inner.emplace_back(l.raw(i));
      if (!inner.empty()) out.diff = join(inner);
      out.subject = file_subject();
    } else {
      std::vector<std::string> inner;
      for (std::size_t i = from; i < to; ++i)
        if (auto t = trim_space(l.raw(i)); !t.empty()) inner.emplace_back(t);
      out.subject = subject_of(SubjectType::kCommand, join(inner));
    }
    return;
  }
  if (file_edit) {
    out.subject = file_subject();
    return;
  }
  // The last paragraph of the block, unless it is the block's first line's.
  std::size_t end = v;
  while (end > *start && l.clean(end - 1).empty()) --end;
  std::size_t begin = end;
  while (begin > *start && !l.clean(begin - 1).empty()) --begin;
  if (begin == end || (first && begin == *first)) return;
  std::vector<std::string> para;
  for (std::size_t i = begin; i < end; ++i) para.emplace_back(trim_space(l.clean(i)));
  const bool command = first && patterns().question_prefix.search(l.clean(*first));
  out.subject = subject_of(command ? SubjectType::kCommand : SubjectType::kText, join(para));
}

const char* role_text(OptionRole r) {
  switch (r) {
    case OptionRole::kAllow: return "allow";
    case OptionRole::kAlways: return "always";
    case OptionRole::kDeny: return "deny";
    case OptionRole::kNone: break;
  }
  return "";
}

const char* subject_text(SubjectType t) {
  switch (t) {
    case SubjectType::kCommand: return "command";
    case SubjectType::kFile: return "file";
    case SubjectType::kText: break;
  }
  return "text";
}

// The screen, or the stored tail when there is no hook or it fails, with
// the prompt found in it.
struct Look {
  std::string text;
  std::optional<PromptDetection> found;
};
Look look_at(AttentionStore& store, std::string_view session_id, std::string tail) {
  std::optional<std::string> screen;
  if (store.hooks.capture) screen = store.hooks.capture(session_id);
  if (screen) {
    auto found = detect_prompt(*screen, kScreenWindowLines);
    return {std::move(*screen), std::move(found)};
  }
  auto found = detect_prompt(tail, kTailWindowLines);
  return {std::move(tail), std::move(found)};
}

}  // namespace

std::string sanitize_display_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < kDisplayTextChars) {
    auto c = utf8_decode_at(text, i);
    if (!c) continue;
    if ((*c < 0x20 && *c != U'\n') || (*c >= 0x7F && *c <= 0x9F)) continue;
    append_utf8(out, *c);
    ++kept;
  }
  return out;
}

PromptDetail prompt_detail(std::string_view text, const PromptDetection& d, std::string prompt_id) {
  const Lines l(text);
  const std::size_t v = l.at(d.question_line), f = l.at(d.first_line), e = l.at(d.end_line);
  PromptDetail out;
  out.promptId = std::move(prompt_id);
  out.kind = d.kind;
  // The detection's question may hold control characters the tail kept.
  out.question = d.question_line == d.first_line && d.kind != PromptKind::kYesno
                     ? sanitize_display_text(d.question)
                     : sanitize_display_text(v < l.all.size() ? l.clean(v) : std::string_view{});
  switch (d.layout) {
    case PromptLayout::kNumbered:
      out.options = numbered_options(l, f, e, d.kind);
      menu_subject(l, v, std::min(f, l.all.size()), out.question, out);
      break;
    case PromptLayout::kYesNoMarker:
      out.options = yes_no_options(v < l.all.size() ? l.clean(v) : std::string_view{});
      break;
    case PromptLayout::kPermissionOnce:
      out.options = {{"\x1b", "Reject", OptionRole::kDeny}};
      out.subject = permission_subject(l, v, std::min(e, l.all.size()));
      break;
    case PromptLayout::kPermissionKeys:
      out.options = {{"a", "Allow", OptionRole::kAllow},
                     {"s", "Allow for session", OptionRole::kAlways},
                     {"d", "Deny", OptionRole::kDeny}};
      out.subject = permission_subject(l, v, std::min(e, l.all.size()));
      break;
    case PromptLayout::kArrowMenu:
    case PromptLayout::kTextEntry:
      break;
  }
  return out;
}

json::OrderedJson prompt_detail_json(const PromptDetail& d) {
  json::OrderedJson out = json::OrderedJson::object();
  out["promptId"] = d.promptId;
  out["kind"] = std::string(prompt_kind_json(d.kind));
  out["question"] = d.question;
  if (d.subject)
    out["subject"] = json::OrderedJson{{"type", subject_text(d.subject->type)},
                                       {"value", d.subject->value}};
  if (d.diff) out["diff"] = *d.diff;
  json::OrderedJson options = json::OrderedJson::array();
  for (const auto& o : d.options) {
    json::OrderedJson item{{"key", o.key}, {"label", o.label}};
    if (o.role != OptionRole::kNone) item["role"] = role_text(o.role);
    options.push_back(std::move(item));
  }
  out["options"] = std::move(options);
  return out;
}

std::optional<PromptDetail> load_prompt_detail(AttentionStore& store, std::string_view session_id) {
  std::string id, fingerprint, tail;
  {
    std::lock_guard lock(store.records_mu);
    auto it = store.records.find(session_id);
    if (it == store.records.end()) return std::nullopt;
    const AttentionRecord& r = it->second;
    if (!r.prompt_notified || r.counter_at_answer || !r.prompt_id || !r.prompt_fingerprint)
      return std::nullopt;
    id = *r.prompt_id;
    fingerprint = *r.prompt_fingerprint;
    tail = r.tail;
  }
  Look look = look_at(store, session_id, std::move(tail));
  if (!look.found || look.found->fingerprint != fingerprint) return std::nullopt;
  return prompt_detail(look.text, *look.found, std::move(id));
}

ReplyCheck check_reply_prompt(AttentionStore& store, std::string_view session_id,
                              std::string_view prompt_id) {
  auto carries = [&](const AttentionRecord& r) { return r.prompt_id && *r.prompt_id == prompt_id; };
  {
    std::lock_guard lock(store.records_mu);
    auto it = store.records.find(session_id);
    if (it == store.records.end() || !carries(it->second)) return ReplyCheck::kChanged;
  }
  std::optional<std::string> screen;
  if (store.hooks.capture) screen = store.hooks.capture(session_id);

  std::lock_guard lock(store.records_mu);
  auto it = store.records.find(session_id);
  if (it == store.records.end() || !carries(it->second)) return ReplyCheck::kChanged;
  AttentionRecord& r = it->second;
  const auto found = screen ? detect_prompt(*screen, kScreenWindowLines)
                            : detect_prompt(r.tail, kTailWindowLines);
  const std::optional<std::string> seen =
      found ? std::optional<std::string>(found->fingerprint) : std::nullopt;
  if (seen != r.prompt_fingerprint) return ReplyCheck::kChanged;
  r.prompt_id.reset();
  return ReplyCheck::kMatched;
}

}  // namespace quarlo
