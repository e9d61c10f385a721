// The boot time from /proc/stat's btime line: the parser over fixed texts,
// and the real file of this machine.
#include "platform/boot_time.h"

#include <gtest/gtest.h>

#include "foundation/home.h"

namespace quarlo {
namespace {

TEST(BootTime, BtimeLineOfProcStat) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1765870000\nprocesses 9\n", 1765870000},
      {"btime +42", 42},
      {"btime\t 7 \n", 7},
      {"btimex 5\nbtime 6\n", 6},
      {"btime -5\n", std::nullopt},
      {"btime 12x\n", std::nullopt},
      {"btime 99999999999999999999\n", std::nullopt},
      {"btime\n", std::nullopt},
      {"cpu 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(boot_time_from_proc_stat(text), want) << text;
}

TEST(BootTime, ThisComputerStartedInThePast) {
  auto boot = boot_time_seconds();
  ASSERT_TRUE(boot);
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, unix_seconds_now());
}

}  // namespace
}  // namespace quarlo
