// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm: March-based years, 400-year eras of 146097 days). Fields out
// of range are not refused and give some number, so stored texts that were
// never checked still convert the way they always did; is_calendar_day is
// the check for texts a user types.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarlo {

constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Exactly "YYYY-MM-DD" in ASCII digits, naming a day the calendar has
// (2026-02-29 and 2026-13-45 do not exist; year 0000 neither).
constexpr bool is_calendar_day(std::string_view day) {
  if (day.size() != 10) return false;
  int digits[10] = {};
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash != (day[i] == '-')) return false;
    if (!dash) {
      if (day[i] < '0' || day[i] > '9') return false;
      digits[i] = day[i] - '0';
    }
  }
  const std::int64_t y = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const int m = digits[5] * 10 + digits[6];
  const int d = digits[8] * 10 + digits[9];
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2026, 1, 1) == 20454);

}  // namespace quarlo
