// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm: March-based years, 400-year eras of 146097 days). Fields out
// of range are not refused and give some number, so stored texts that were
// never checked still convert the way they always did.
#pragma once

#include <cstdint>

namespace quarlo {

constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2026, 1, 1) == 20454);

}  // namespace quarlo
