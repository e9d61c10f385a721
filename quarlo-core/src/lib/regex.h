// Regular expressions over UTF-8 text (PCRE2). Every pattern is compiled
// with Unicode matching (`\s`, `\w`, `\b` and case folding follow Unicode),
// JIT-compiled where the machine allows, and is meant to be built once and
// shared: matching is const and thread-safe, each match allocates its own
// match data. A pattern that does not compile is a bug in the program, not
// an input error, and throws.
//
// A subject that is not valid UTF-8 never matches.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quarlo {

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // A match anywhere in the subject.
  bool search(std::string_view subject) const;

  // The first match: group 0 is the whole match, groups that took no part
  // are absent. Nothing when there is no match.
  using Groups = std::vector<std::optional<std::string_view>>;
  std::optional<Groups> find(std::string_view subject) const;

  // Every non-overlapping match from the start, as (offset, length) in
  // bytes, the way a global substitution sees them.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view subject) const;
  // The same matches with their groups (as find gives them), in order.
  // The subject's UTF-8 is checked once, by the first match; with
  // `known_valid` the caller vouches for it (it came out of utf8_lossy, say)
  // and it is not checked at all: text that is not valid UTF-8 must then
  // never be passed.
  void for_each_match(std::string_view subject, const std::function<void(const Groups&)>& each,
                      bool known_valid = false) const;
  // A match that begins exactly at `start` (the pattern anchored there), as
  // the scan of for_each_match would see it if it reached `start`. The
  // subject must be valid UTF-8 and `start` a character boundary.
  std::optional<Groups> match_at(std::string_view subject, std::size_t start) const;

 private:
  struct Code;
  Code* code_;
};

}  // namespace quarlo
