// Test entry: every test runs with a temporary HOME and the real-home guard
// on, so no test can read or write a user's ~/.quarlo.
#include <gtest/gtest.h>
#include <signal.h>

#include "lib/env.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quarlo::env_init();
  quarlo::env_set("QUARLO_FORBID_REAL_HOME", "1");
  quarlo::test::TempDir home;
  quarlo::env_set("HOME", home.path());
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  return RUN_ALL_TESTS();
}
