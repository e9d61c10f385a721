// The program's role dispatch, run as a real process.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "lib/version.h"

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
  // The tools take the word after theirs as a session id (this one has
  // only allowed characters) and find no such session.
  auto watch = test::run_quarlo({"session-host-watch", "--bogus-flag", "id"});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.out, "%exit\n");
  EXPECT_EQ(watch.err, "");
  auto info = test::run_quarlo({"session-host-info", "--bogus-flag", "id"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(info.err, "");
}

}  // namespace
}  // namespace quarlo
