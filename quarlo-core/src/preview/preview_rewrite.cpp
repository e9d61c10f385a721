#include "preview/preview_rewrite.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/char_class.h"
#include "lib/cpu_features.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The header name of a line: the text before its first ":", trimmed; nothing
// for a line without ":".
std::optional<std::string_view> header_name(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trim_space(line.substr(0, colon));
}

// Compiled patterns by their text, most recently used first. Development
// servers are few, so one pattern per development host stays compiled.
class PatternCache {
 public:
  std::shared_ptr<const Regex> get(std::string_view pattern) {
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != pattern) continue;
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    std::shared_ptr<const Regex> compiled;
    try {
      compiled = std::make_shared<const Regex>(pattern);
    } catch (const std::logic_error&) {
      return nullptr;  // not a pattern: nothing to replace
    }
    std::lock_guard lock(mu_);
    entries_.emplace_front(std::string(pattern), compiled);
    if (entries_.size() > kMaxCachedPatterns) entries_.pop_back();
    return compiled;
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const Regex>>> entries_;
};

PatternCache& pattern_cache() {
  static PatternCache* cache = new PatternCache;  // lives as long as the process
  return *cache;
}

// Whether the text at `at` goes on with a character that would make a match
// ending there only the start of a longer name.
bool continues_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const char c = text[at];
  if (static_cast<unsigned char>(c) < 0x80)
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  std::size_t i = at;
  auto cp = utf8_decode_at(text, i);
  return cp && is_alphanumeric(*cp);
}

// The host letters escaped for a pattern (every character but letters and
// digits gets a backslash, which PCRE2 reads as the character itself).
std::string escape_for_pattern(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (!is_ascii_alnum(c)) out += '\\';
    out += c;
  }
  return out;
}

// Whether `text` ends, ASCII letters compared without case, with a start of
// `word` that is not empty.
bool ends_with_start_of(std::string_view text, std::string_view word) {
  for (std::size_t k = 1; k <= word.size() && k <= text.size(); ++k)
    if (eq_ignore_ascii_case(text.substr(text.size() - k), word.substr(0, k))) return true;
  return false;
}

// Whether one scan with both patterns gives what the two passes give. A
// match of the escaped kind found by the second pass could otherwise take
// in part of an origin put there by the first: through a backslash in the
// origin, a scheme begun at the origin's end and finished by the text, or a
// host whose end the origin's scheme completes (which would also let the
// two kinds of match overlap in the text itself). A byte above 0x7F might
// fold to a scheme letter; the host is ASCII.
bool one_scan_is_exact(std::string_view host, std::string_view origin) {
  for (char c : origin)
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  return !ends_with_start_of(host, "https") && !ends_with_start_of(origin, "http:") &&
         !ends_with_start_of(origin, "https:");
}

#if defined(__x86_64__)
// Calls `visit` at each place where "/" is followed by `want` (with the
// bits of `fold` set) or a byte above 0x7F, 32 bytes a step; the place the
// rest of the text begins.
template <class Visit>
__attribute__((target("avx2"))) std::size_t scan_avx2(const unsigned char* p, std::size_t n,
                                                      unsigned char fold, unsigned char want,
                                                      Visit& visit) {
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i fold_bits = _mm256_set1_epi8(static_cast<char>(fold));
  const __m256i wanted = _mm256_set1_epi8(static_cast<char>(want));
  std::size_t i = 0;
  for (; i + 33 <= n; i += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i starts =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(next, fold_bits), wanted), next);
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, slash), starts)));
    for (; mask != 0; mask &= mask - 1) visit(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
  return i;
}
#endif

// One match of the one-scan pattern: [offset, end), and whether it is of
// the plain kind.
struct DevHostMatch {
  std::size_t offset, end;
  bool plain;
  bool replaced = false;  // decided once all matches are known
};

bool is_ascii(unsigned char c) { return c < 0x80; }

// Every match of `both` (the plain and escaped kinds of URL naming `host`,
// one scan, as rewrite_dev_host_urls compiles it) in the order and extent
// for_each_match gives them, found without running the pattern over the
// whole text. Every match ends its "//" or "\/\/" with a "/" directly
// followed by the host's first character, so only such places (or "/"
// before a byte above 0x7F, which may begin a character that folds to an
// ASCII letter) are looked at. Where scheme, slashes, host and port are all
// ASCII the match is worked out here; where a byte above 0x7F takes part
// (a folded letter, a digit of another script in the port), the pattern
// itself is tried, anchored, at each place the match could begin.
class DevHostScanner {
 public:
  DevHostScanner(std::string_view text, std::string_view host, const Regex& both)
      : text_(text), host_(host), both_(both) {
    for (std::size_t k = 0; k < host_.size(); ++k) {
      const char h = host_[k];
      const bool letter = ascii_lower(h) != h || (h >= 'a' && h <= 'z');
      lower_.push_back(ascii_lower(h));
      fold_.push_back(letter ? 0x20 : 0);
      if (k < lower_wide_.size()) {
        lower_wide_[k] = lower_.back();
        fold_wide_[k] = fold_.back();
      }
    }
  }

  std::vector<DevHostMatch> run() {
    std::vector<DevHostMatch> out;
    const unsigned char first = static_cast<unsigned char>(host_.front());
    // Letters are compared with bit 0x20 set: either case matches.
    const bool letter = (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
    const unsigned char fold = letter ? 0x20 : 0;
    const unsigned char want = static_cast<unsigned char>(first | fold);
    const std::size_t n = text_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t i = 0;
    auto visit = [&](std::size_t a) {
      if (a >= end_ && examine(a, out)) end_ = out.back().end;
    };
#if defined(__x86_64__)
    if (cpu_has_avx2()) i = scan_avx2(p, n, fold, want, visit);
#endif
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i fold_bits = _mm_set1_epi8(static_cast<char>(fold));
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(want));
    // Places where "/" is followed by a possible host start, 16 at a time.
    auto places = [&](std::size_t at) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
      const int slashes = _mm_movemask_epi8(_mm_cmpeq_epi8(here, slash));
      const int starts = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(next, fold_bits), wanted)) |
                         _mm_movemask_epi8(next);
      return static_cast<std::uint32_t>(slashes & starts);
    };
    // 32 bytes a step, one branch each: "/" is common in markup, the pair is
    // not.
    for (; i + 33 <= n; i += 32) {
      std::uint32_t mask = places(i) | places(i + 16) << 16;
      for (; mask != 0; mask &= mask - 1) visit(i + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
#endif
    for (; i + 1 < n; ++i)
      if (p[i] == '/' && ((p[i + 1] | fold) == want || !is_ascii(p[i + 1]))) visit(i);
    return out;
  }

 private:
  enum class Verdict { kNone, kMatch, kAsk };

  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

  // Whether [from, to) is all ASCII; `to` - `from` is at most 16.
  bool ascii_span(std::size_t from, std::size_t to) const {
#if defined(__SSE2__)
    if (to >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + to - 16));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(b));
      return (high >> (16 - (to - from))) == 0;
    }
#endif
    for (std::size_t i = from; i < to; ++i)
      if (!is_ascii(at(i))) return false;
    return true;
  }

  // Whether the text at `from` is `word` (lower case), ASCII letters in
  // either case.
  bool word_at(std::size_t from, std::string_view word) const {
    if (from + word.size() > text_.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (ascii_lower(text_[from + k]) != word[k]) return false;
    return true;
  }

  // Appends the match whose last "/" is at `a`, if any: beginning at or
  // after the previous match's end. A match takes at most 10 bytes before
  // that "/" ("https:\/\" with the "s" written as a two-byte character).
  bool examine(std::size_t a, std::vector<DevHostMatch>& out) const {
    const std::size_t from = std::max(end_, a >= kMaxLead ? a - kMaxLead : 0);
    switch (decide(a, from, out)) {
      case Verdict::kMatch:
        return true;
      case Verdict::kNone:
        return false;
      case Verdict::kAsk:
        break;
    }
    for (std::size_t s = from; s < a; ++s) {
      if ((at(s) & 0xC0) == 0x80) continue;  // inside a character
      if (auto groups = both_.match_at(text_, s)) {
        out.push_back({s, s + (*groups)[0]->size(), (*groups)[1].has_value()});
        return true;
      }
    }
    return false;
  }

  // Where the host, if it is at `i`, stops being the host: host_.size()
  // when it is there whole; kAsk's place when a byte above 0x7F comes
  // first, kNone's when an ASCII byte differs or the text ends.
  Verdict host_at(std::size_t i) const {
    const std::size_t n = text_.size();
    const std::size_t h = host_.size();
#if defined(__SSE2__)
    if (h <= 16 && i + 16 <= n) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + i));
      const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower_wide_.data()));
      const __m128i fold = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold_wide_.data()));
      const unsigned same =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(b, fold), lower)));
      const unsigned differ = ~same & ((1u << h) - 1);
      if (differ == 0) return Verdict::kMatch;
      return is_ascii(at(i + static_cast<std::size_t>(__builtin_ctz(differ)))) ? Verdict::kNone
                                                                               : Verdict::kAsk;
    }
#endif
    for (std::size_t k = 0; k < h; ++k, ++i) {
      if (i >= n) return Verdict::kNone;
      const unsigned char c = at(i);
      if ((c | static_cast<unsigned char>(fold_[k])) == static_cast<unsigned char>(lower_[k]))
        continue;
      return is_ascii(c) ? Verdict::kNone : Verdict::kAsk;
    }
    return Verdict::kMatch;
  }

  // The match at `a` worked out on ASCII bytes alone (appended to `out`);
  // kAsk where a byte above 0x7F could take part in it.
  Verdict decide(std::size_t a, std::size_t from, std::vector<DevHostMatch>& out) const {
    const std::size_t n = text_.size();
    // The slashes end at `a`: "//" or "\/\/", wholly after the previous match.
    std::size_t slashes = 0;
    bool plain = false;
    if (a >= from + 1 && at(a - 1) == '/') {
      slashes = a - 1;
      plain = true;
    } else if (a >= from + 3 && at(a - 3) == '\\' && at(a - 2) == '/' && at(a - 1) == '\\') {
      slashes = a - 3;
    } else {
      return Verdict::kNone;
    }
    if (!ascii_span(from, a)) return Verdict::kAsk;
    // The host, ASCII letters in either case.
    if (const Verdict host = host_at(a + 1); host != Verdict::kMatch) return host;
    std::size_t i = a + 1 + host_.size();
    // A port: ":" and as many digits as follow.
    if (i + 1 < n && at(i) == ':') {
      if (!is_ascii(at(i + 1))) return Verdict::kAsk;
      if (is_ascii_digit(text_[i + 1])) {
        i += 2;
        while (i < n && is_ascii_digit(text_[i])) ++i;
        if (i < n && !is_ascii(at(i))) return Verdict::kAsk;
      }
    }
    // A scheme before the slashes, when it too lies after the previous match.
    std::size_t offset = slashes;
    if (slashes >= from + 6 && at(slashes - 1) == ':' && word_at(slashes - 6, "https"))
      offset = slashes - 6;
    else if (slashes >= from + 5 && at(slashes - 1) == ':' && word_at(slashes - 5, "http"))
      offset = slashes - 5;
    out.push_back({offset, i, plain});
    return Verdict::kMatch;
  }

  static constexpr std::size_t kMaxLead = 10;
  std::string_view text_;
  std::string_view host_;
  // The host's bytes in lower case, and 0x20 where either case matches
  // (letters): a byte matches when it equals the lower case with that bit
  // set. The wide copies hold the first 16.
  std::string lower_, fold_;
  std::array<char, 16> lower_wide_{}, fold_wide_{};
  const Regex& both_;
  std::size_t end_ = 0;  // the end of the last match
};

}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::array<unsigned, 4>> parse_dotted_ipv4(std::string_view text) {
  std::array<unsigned, 4> octets{};
  std::size_t start = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t dot = k < 3 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view piece = text.substr(start, dot - start);
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    if (piece.size() > 1 && piece[0] == '0') return std::nullopt;  // no octal look-alikes
    unsigned v = 0;
    for (char c : piece) {
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    octets[k] = v;
    start = dot + 1;
  }
  return octets;
}

std::optional<std::string> parse_rewrite_host(std::string_view text) {
  std::string_view s = trim_space(text);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s = s.substr(scheme + 3);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = s.substr(colon + 1);
    bool numeric = !port.empty();
    for (char c : port) numeric = numeric && is_ascii_digit(c);
    if (numeric) s = s.substr(0, colon);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return std::nullopt;
  return std::string(s);
}

bool is_local_dev_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == "localhost") return true;
  for (std::string_view suffix :
       {".localhost", ".local", ".test", ".internal", ".lan", ".home.arpa", ".invalid"}) {
    if (host.ends_with(suffix) || host == suffix.substr(1)) return true;
  }
  auto ip = parse_dotted_ipv4(host);
  if (!ip) return false;
  const auto [a, b, c, d] = *ip;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 0 && b == 0 && c == 0 && d == 0);
}

std::optional<std::string> rewrite_local_url(std::string_view url,
                                             const std::optional<std::string>& rewrite_host,
                                             std::string_view public_base) {
  const std::string_view trimmed = trim_space(url);
  // ASCII lower-casing keeps every byte where it was, so offsets found in the
  // copy hold in the URL itself.
  const std::string lower = ascii_lowered(trimmed);
  std::size_t start = 0;
  if (lower.starts_with("http://")) {
    start = 7;
  } else if (lower.starts_with("https://")) {
    start = 8;
  } else if (lower.starts_with("//")) {
    start = 2;
  } else {
    return std::nullopt;
  }
  std::size_t end = lower.find_first_of("/?#", start);
  if (end == std::string::npos) end = lower.size();
  const std::string_view authority = std::string_view(lower).substr(start, end - start);
  std::string_view path = trimmed.substr(end);
  if (path.empty()) path = "/";
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const auto normalised = rewrite_host ? parse_rewrite_host(*rewrite_host) : std::nullopt;
  const auto ip = parse_dotted_ipv4(host);
  const bool local = host == "::1" || (normalised && eq_ignore_ascii_case(host, *normalised)) ||
                     (ip && ((*ip)[0] == 127 || *ip == std::array<unsigned, 4>{0, 0, 0, 0})) ||
                     (!ip && is_local_dev_host(host));
  if (!local) return std::nullopt;
  std::string out(trim_trailing_slashes(public_base));
  out += path;
  return out;
}

std::string rewrite_set_cookie(std::string_view value, bool keep_secure) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t semi = value.find(';', start);
    const std::string_view piece = trim_space(value.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    bool keep = true;
    std::string_view written = piece;
    if (!first) {
      const std::string name = ascii_lowered(trim_space(piece.substr(0, piece.find('='))));
      if (piece.empty() || name == "domain") {
        keep = false;
      } else if (name == "secure") {
        keep = keep_secure;
      } else if (name == "samesite" && !keep_secure && ascii_lowered(piece).ends_with("none")) {
        written = "SameSite=Lax";
      }
    }
    if (keep) {
      if (!first) out += "; ";
      out += written;
    }
    first = false;
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string rewrite_origins_in_text(std::string_view text, std::string_view pattern,
                                    std::string_view replacement, bool known_valid) {
  auto re = pattern_cache().get(pattern);
  if (!re) return std::string(text);
  // One pass: each match is written as it is found, into a buffer sized for
  // the text (a longer replacement grows it by doubling, so still linear).
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  re->for_each_match(text, [&](const Regex::Groups& groups) {
    const std::size_t offset = static_cast<std::size_t>(groups[0]->data() - text.data());
    const std::size_t length = groups[0]->size();
    out.append(text.substr(copied, offset - copied));
    if (continues_name(text, offset + length)) {
      out.append(text.substr(offset, length));
    } else {
      out.append(replacement);
    }
    copied = offset + length;
  }, known_valid);
  out.append(text.substr(copied));
  return out;
}

namespace {

// A text at least this long is scanned in two halves at once.
constexpr std::size_t kHalvedScanMin = 256 * 1024;

// Where a text may be cut so that each half scanned alone finds what the
// whole finds: at a byte no match holds, starts or goes on with (white
// space, markup and quotes), near the middle; nothing when there is none
// close to it.
std::size_t halving_point(std::string_view text) {
  const std::size_t mid = text.size() / 2;
  const std::size_t limit = std::min(text.size(), mid + 4096);
  for (std::size_t i = mid; i < limit; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '<' || c == '>' || c == '"' ||
        c == '\'')
      return i;
  }
  return std::string_view::npos;
}

// The bytes of text[from, to) with its matches (in the order of the text,
// offsets into the whole text) replaced or kept: one block of the exact
// length. A match's neighbours are looked at in the whole text.
std::string assemble_dev_host_urls(std::string_view text, std::size_t from, std::size_t to,
                                   std::vector<DevHostMatch>& matches, std::string_view origin,
                                   std::string_view slashed) {
  std::size_t length = to - from;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    DevHostMatch& m = matches[i];
    bool kept = continues_name(text, m.end);
    if (!m.plain && i + 1 < matches.size()) {
      // The second pass sees an escaped match directly followed by the
      // origin where the first pass replaced a plain match starting there.
      const DevHostMatch& next = matches[i + 1];
      if (next.plain && next.offset == m.end && !continues_name(text, next.end))
        kept = continues_name(origin, 0);
    }
    m.replaced = !kept;
    if (!kept) length = length - (m.end - m.offset) + (m.plain ? origin.size() : slashed.size());
  }
  std::string out;
  out.reserve(length);
  std::size_t copied = from;
  for (const DevHostMatch& m : matches) {
    if (!m.replaced) continue;
    out.append(text.data() + copied, m.offset - copied);
    out.append(m.plain ? origin : slashed);
    copied = m.end;
  }
  out.append(text.data() + copied, to - copied);
  return out;
}

// The rewritten text in one block, or in two when its second half was
// scanned and assembled by `offload`'s thread (when it got to it before
// this thread did). No match spans the cut and none is directly followed
// by one across it (the cut byte holds and begins none), so each half's
// decisions are those of the whole.
DevHostBlocks rewrite_in_blocks(std::string_view text, std::string_view host,
                                std::string_view origin, std::string_view slashed,
                                const std::shared_ptr<const Regex>& both, const OffloadJob& offload) {
  const std::size_t cut =
      offload && text.size() >= kHalvedScanMin ? halving_point(text) : std::string_view::npos;
  if (cut == std::string_view::npos) {
    std::vector<DevHostMatch> matches = DevHostScanner(text, host, *both).run();
    return {assemble_dev_host_urls(text, 0, text.size(), matches, origin, slashed), {}};
  }
  auto second_half = [text, cut, host, origin, slashed, &regex = *both] {
    std::vector<DevHostMatch> matches = DevHostScanner(text.substr(cut), host, regex).run();
    for (DevHostMatch& m : matches) {
      m.offset += cut;
      m.end += cut;
    }
    return assemble_dev_host_urls(text, cut, text.size(), matches, origin, slashed);
  };
  // Whoever claims the second half rewrites it; the text and the strings
  // viewed outlive the job only while it is claimed by the other thread,
  // which is waited for.
  struct Half {
    std::atomic<bool> claimed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    std::string block;
  };
  auto half = std::make_shared<Half>();
  offload([half, second_half, both] {
    if (half->claimed.exchange(true)) return;
    std::string block;
    bool failed = false;
    try {
      block = second_half();
    } catch (...) {
      failed = true;  // done again by the waiting thread
    }
    std::lock_guard lock(half->mu);
    half->block = std::move(block);
    half->failed = failed;
    half->done = true;
    half->cv.notify_one();
  });
  // True when the half is taken back here; otherwise its job has ended.
  auto take_back_or_wait = [&half] {
    if (!half->claimed.exchange(true)) return true;
    std::unique_lock lock(half->mu);
    half->cv.wait(lock, [&] { return half->done; });
    return false;
  };
  DevHostBlocks blocks;
  try {
    std::vector<DevHostMatch> matches = DevHostScanner(text.substr(0, cut), host, *both).run();
    blocks.first = assemble_dev_host_urls(text, 0, cut, matches, origin, slashed);
  } catch (...) {
    // The text may go with the exception: the job must not begin on it now,
    // nor be left running.
    take_back_or_wait();
    throw;
  }
  blocks.second = take_back_or_wait() || half->failed ? second_half() : std::move(half->block);
  return blocks;
}

}  // namespace

DevHostBlocks rewrite_dev_host_urls_in_blocks(std::string_view text, std::string_view host,
                                              std::string_view origin, const OffloadJob& offload) {
  const std::string escaped = escape_for_pattern(host);
  std::string slashed;
  for (char c : origin) {
    if (c == '/') slashed += '\\';
    slashed += c;
  }
  const std::string plain_pattern = "(?i)(?:https?:)?//" + escaped + "(?::\\d+)?";
  const std::string escaped_pattern = "(?i)(?:https?:)?\\\\/\\\\/" + escaped + "(?::\\d+)?";
  auto both = one_scan_is_exact(host, origin)
                  ? pattern_cache().get("(?i)(?:https?:)?(?:(//)|\\\\/\\\\/)" + escaped + "(?::\\d+)?")
                  : nullptr;
  if (!both) {
    const std::string once = rewrite_origins_in_text(text, plain_pattern, origin, true);
    return {rewrite_origins_in_text(once, escaped_pattern, slashed, true), {}};
  }
  // Matches of both kinds in the order of the text. Neither kind can
  // overlap the other here.
  return rewrite_in_blocks(text, host, origin, slashed, both, offload);
}

std::string rewrite_dev_host_urls(std::string_view text, std::string_view host,
                                  std::string_view origin, const OffloadJob& offload) {
  DevHostBlocks blocks = rewrite_dev_host_urls_in_blocks(text, host, origin, offload);
  blocks.first += blocks.second;
  return std::move(blocks.first);
}

std::string rewrite_set_cookie_line(std::string_view line, std::size_t number, bool keep_secure) {
  if (number == 0) return std::string(line);
  auto name = header_name(line);
  if (!name || !eq_ignore_ascii_case(*name, "set-cookie")) return std::string(line);
  return std::string(*name) + ": " +
         rewrite_set_cookie(line.substr(line.find(':') + 1), keep_secure);
}

std::string rewrite_location_line(std::string_view line, std::size_t number,
                                  const std::optional<std::string>& rewrite_host,
                                  std::string_view public_base, bool& rewritten) {
  if (number == 0) return std::string(line);
  auto name = header_name(line);
  if (!name || !eq_ignore_ascii_case(*name, "location")) return std::string(line);
  auto moved = rewrite_local_url(line.substr(line.find(':') + 1), rewrite_host, public_base);
  if (!moved) return std::string(line);
  rewritten = true;
  return std::string(*name) + ": " + *moved;
}

std::string rewrite_request_origin_line(std::string_view line, std::string_view public_origin,
                                        std::string_view upstream_origin) {
  auto name = header_name(line);
  if (!name) return std::string(line);
  const std::string_view value = trim_space(line.substr(line.find(':') + 1));
  if (eq_ignore_ascii_case(*name, "origin") && eq_ignore_ascii_case(value, public_origin))
    return std::string(*name) + ": " + std::string(upstream_origin);
  if (eq_ignore_ascii_case(*name, "referer") && value.starts_with(public_origin)) {
    const std::string_view rest = value.substr(public_origin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?')
      return std::string(*name) + ": " + std::string(upstream_origin) + std::string(rest);
  }
  return std::string(line);
}

bool is_host_header_line(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t')) return false;
  auto name = header_name(line);
  return name && eq_ignore_ascii_case(*name, "host");
}

std::string rebuild_response_head(std::string_view head, std::size_t body_length,
                                  bool keep_content_encoding) {
  // Every line end at the close of the head goes, CR LF or a bare LF alike,
  // so that no empty line is left among the headers.
  while (head.ends_with('\n')) {
    head.remove_suffix(1);
    if (head.ends_with('\r')) head.remove_suffix(1);
  }
  std::string out;
  out.reserve(head.size() + 64);
  std::size_t start = 0;
  bool status_line = true;
  for (;;) {
    const std::size_t lf = head.find('\n', start);
    std::string_view line =
        head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    bool keep = true;
    if (!status_line) {
      if (auto name = header_name(line)) {
        const std::string lower = ascii_lowered(*name);
        if (lower == "connection" || lower == "content-length" || lower == "transfer-encoding")
          keep = false;
        else if (lower == "content-encoding")
          keep = keep_content_encoding;
      }
    }
    if (keep) {
      out.append(line);
      out += "\r\n";
    }
    status_line = false;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  out += "Content-Length: " + std::to_string(body_length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace quarlo
