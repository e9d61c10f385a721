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
  // The session host reads its own words: the first is the id, the next an
  // option outside its table.
  auto host = test::run_quarlo({"session-host", "--bogus-flag", "id"});
  EXPECT_EQ(host.status, 2);
  EXPECT_EQ(host.err, "session-host: unknown argument\n");
  for (const char* word : {"session-host-watch", "session-host-info"}) {
    auto r = test::run_quarlo({word, "--bogus-flag", "id"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, std::string("quarlo: ") + word + " is not built yet\n");
  }
}

}  // namespace
}  // namespace quarlo
