#include "platform/platform_uuid.h"

#include <gtest/gtest.h>

#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

TEST(PlatformUuid, FirstUsableMachineIdWins) {
  test::TempDir dir;
  auto put = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(write_file_atomic(dir.file(name), text, 0644));
    return dir.file(name);
  };
  std::string good = put("good", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  std::string other = put("other", "  ABCDEF0123456789abcdef0123456789 \n");
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{good, other}, "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {{dir.file("missing"), other}, "ABCDEF0123456789abcdef0123456789"},  // case kept
      {{put("empty", ""), good}, "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {{put("first-boot", "uninitialized\n"), other}, "ABCDEF0123456789abcdef0123456789"},
      {{put("zeros", "00000000-0000-0000-0000-000000000000\n")}, std::nullopt},
      {{put("short", "abc1234\n")}, std::nullopt},
      {{put("eight", "abc12345")}, "abc12345"},
      {{dir.path()}, std::nullopt},  // a folder is not an id
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_uuid_from_files(c.files), c.id);
}

TEST(PlatformUuid, ThisComputersIdComesFromItsMachineIdFiles) {
  auto expected = platform_uuid_from_files({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  EXPECT_EQ(platform_uuid(), expected);
  EXPECT_EQ(platform_uuid(), platform_uuid()) << "kept for the process";
}

}  // namespace
}  // namespace quarlo
