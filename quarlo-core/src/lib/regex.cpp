#include "lib/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lib/utf8.h"

namespace quarlo {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

PCRE2_SPTR bytes(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

// The groups of the match in `md`: absent where a group took no part.
Regex::Groups groups_of(pcre2_match_data* md, std::uint32_t pairs, std::string_view subject) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Regex::Groups out(pairs);
  for (std::uint32_t g = 0; g < pairs; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    out[g] = subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
  }
  return out;
}

}  // namespace

struct Regex::Code {
  pcre2_code* re = nullptr;
  // The whole match and every group.
  std::uint32_t pairs = 1;
  bool jit = false;

  // A negative answer (no match, invalid UTF-8, a limit reached) is no match.
  // Unless `checked`, the matcher checks the subject's UTF-8 from `start` to
  // the end: a loop over one subject checks it once, or each match would
  // check the whole rest of the text again.
  int match(std::string_view subject, std::size_t start, pcre2_match_data* md,
            bool checked = false) const {
    if (!checked) return pcre2_match(re, bytes(subject), subject.size(), start, 0, md, nullptr);
    if (jit)
      return pcre2_jit_match(re, bytes(subject), subject.size(), start, PCRE2_NO_UTF_CHECK, md,
                             nullptr);
    return pcre2_match(re, bytes(subject), subject.size(), start, PCRE2_NO_UTF_CHECK, md, nullptr);
  }
};

Regex::Regex(std::string_view pattern) : code_(new Code) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->re = pcre2_compile(bytes(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                            &offset, nullptr);
  if (!code_->re) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    delete code_;
    throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(text));
  }
  // Without JIT (an unsupported machine) the interpreter answers the same.
  code_->jit = pcre2_jit_compile(code_->re, PCRE2_JIT_COMPLETE) == 0;
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_->re, PCRE2_INFO_CAPTURECOUNT, &groups);
  code_->pairs = groups + 1;
}

Regex::~Regex() {
  pcre2_code_free(code_->re);
  delete code_;
}

bool Regex::search(std::string_view subject) const {
  MatchData md(pcre2_match_data_create(1, nullptr));
  if (!md) throw std::bad_alloc();
  return code_->match(subject, 0, md.get()) >= 0;
}

std::optional<Regex::Groups> Regex::find(std::string_view subject) const {
  MatchData md(pcre2_match_data_create(code_->pairs, nullptr));
  if (!md) throw std::bad_alloc();
  if (code_->match(subject, 0, md.get()) < 0) return std::nullopt;
  return groups_of(md.get(), code_->pairs, subject);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_match(subject, [&](const Groups& g) {
    out.emplace_back(static_cast<std::size_t>(g[0]->data() - subject.data()), g[0]->size());
  });
  return out;
}

std::optional<Regex::Groups> Regex::match_at(std::string_view subject, std::size_t start) const {
  MatchData md(pcre2_match_data_create(code_->pairs, nullptr));
  if (!md) throw std::bad_alloc();
  // The JIT code cannot be anchored at match time; the interpreter can.
  if (pcre2_match(code_->re, bytes(subject), subject.size(), start,
                  PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md.get(), nullptr) < 0)
    return std::nullopt;
  return groups_of(md.get(), code_->pairs, subject);
}

void Regex::for_each_match(std::string_view subject, const std::function<void(const Groups&)>& each,
                           bool known_valid) const {
  MatchData md(pcre2_match_data_create(code_->pairs, nullptr));
  if (!md) throw std::bad_alloc();
  Groups groups(code_->pairs);
  std::size_t start = 0;
  // The subject is checked once, here, by a check faster than the
  // matcher's own on mostly ASCII text; every start after that is a
  // character boundary of a subject known to be valid. No text at all (a
  // null view) has no match, as the matcher answers it.
  if (!subject.data() || (!known_valid && !is_valid_utf8(subject))) return;
  while (start <= subject.size()) {
    if (code_->match(subject, start, md.get(), true) < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    for (std::uint32_t g = 0; g < code_->pairs; ++g) {
      groups[g].reset();
      if (ov[2 * g] != PCRE2_UNSET) groups[g] = subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    each(groups);
    if (ov[1] > ov[0]) {
      start = ov[1];
      continue;
    }
    // An empty match: step over one whole character.
    start = ov[1] + 1;
    while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
      ++start;
  }
}

}  // namespace quarlo
