// Every settings variable unset for the test and put back afterwards, and
// no administrator lock left behind, so tests that change settings never
// leak into each other.
#pragma once

#include <memory>
#include <vector>

#include "support/test_support.h"

namespace quarlo::test {

class SettingsEnv {
 public:
  SettingsEnv();
  ~SettingsEnv();
  SettingsEnv(const SettingsEnv&) = delete;
  SettingsEnv& operator=(const SettingsEnv&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace quarlo::test
