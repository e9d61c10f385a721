#include "foundation/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// Paths compared component by component: "a//b/" equals "a/b".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  bool absolute = !p.empty() && p.front() == '/';
  if (absolute) out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) {
      auto c = p.substr(i, j - i);
      if (c != ".") out.push_back(c);
    }
    i = j;
  }
  return out;
}

std::optional<std::string> account_home() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir)
    return std::nullopt;
  std::string h = pw.pw_dir;
  if (h.empty()) return std::nullopt;
  return h;
}

// days since 1970-01-01 -> civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Integer parsing as Rust's str::parse does it: an optional sign ("+" always,
// "-" only when `allow_minus`), then at least one digit, nothing else.
std::optional<std::int64_t> parse_int(std::string_view s, bool allow_minus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::optional<std::string> forbidden_real_home(const std::string& home,
                                               const std::string& account) {
  if (components(home) == components(account)) return account;
  auto a = canonical_path(home), b = canonical_path(account);
  if (a && b && *a == *b) return account;
  return std::nullopt;
}

std::string home_dir() {
  std::string home = ".";
  if (auto h = env_get("HOME"); h && is_valid_utf8(*h)) {
    home = *h;
  } else if (auto u = env_get("USERPROFILE"); u && is_valid_utf8(*u)) {
    home = *u;
  }
  if (env_get("QUARLO_FORBID_REAL_HOME") == std::optional<std::string>("1")) {
    if (auto account = account_home()) {
      if (auto stop = forbidden_real_home(home, *account)) {
        std::string msg = "QUARLO_FORBID_REAL_HOME=1 but HOME is the real account home " + *stop +
                          " \u2014 refusing to touch the real ~/.quarlo\n";
        std::fwrite(msg.data(), 1, msg.size(), stderr);
        std::fflush(stderr);
        ::_exit(1);
      }
    }
  }
  return home;
}

std::string data_dir() { return path_join(home_dir(), ".quarlo"); }

std::string data_file(std::string_view name) { return path_join(data_dir(), name); }

Status ensure_data_dir() {
  std::string dir = data_dir();
  auto made = make_dirs(dir, 0700);
  if (!made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) return fail(dir + ": " + errno_text(errno));
  return {};
}

std::string config_json_path() { return data_file("config.json"); }

std::string logs_dir() { return data_file("logs"); }

namespace {

// YYYY-MM-DDTHH:MM:SS, then ".mmm" when `ms` is given, then "Z".
std::string iso8601_text(std::int64_t secs, std::optional<unsigned> ms) {
  if (secs < 0) secs = 0;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                        static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ms) {
    std::snprintf(buf, sizeof buf, ".%03u", *ms);
    out += buf;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string iso8601_from_unix(std::int64_t secs) { return iso8601_text(secs, std::nullopt); }

std::string iso8601_ms_from_unix_ms(std::uint64_t ms) {
  ms = std::min(ms, kLastIso8601Ms);
  return iso8601_text(static_cast<std::int64_t>(ms / 1000), static_cast<unsigned>(ms % 1000));
}

std::string now_iso8601() { return iso8601_from_unix(unix_seconds_now()); }

std::optional<std::uint64_t> parse_timestamp_ms(std::string_view t) {
  if (t.size() < 19) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  auto year = parse_int(t.substr(0, 4), true);
  auto month = parse_int(t.substr(5, 2), false);
  auto day = parse_int(t.substr(8, 2), false);
  auto hour = parse_int(t.substr(11, 2), false);
  auto minute = parse_int(t.substr(14, 2), false);
  auto second = parse_int(t.substr(17, 2), false);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  std::int64_t ms = 0;
  if (t.size() >= 23 && t[19] == '.') {
    if (auto f = parse_int(t.substr(20, 3), true)) ms = *f;
  }
  std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  std::int64_t total = (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + ms;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

}  // namespace quarlo
