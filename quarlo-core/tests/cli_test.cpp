// The program's role dispatch, run as a real process.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "version.h"

namespace quarlo {
namespace {

TEST(Cli, VersionLineIsExact) {
  auto r = test::run_quarlo({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("quarlo ") + kVersion + "\n");
}

TEST(Cli, HiddenWordsAreDispatchedBeforeParsing) {
  // Options that no parser knows must not be refused as unknown flags.
  for (const char* word : {"session-host", "session-host-watch", "session-host-info"}) {
    auto r = test::run_quarlo({word, "--bogus-flag", "id"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, std::string("quarlo: ") + word + " is not built yet\n");
  }
}

}  // namespace
}  // namespace quarlo
