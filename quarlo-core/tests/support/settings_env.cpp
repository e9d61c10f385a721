#include "support/settings_env.h"

#include <string>

#include "foundation/policy.h"
#include "foundation/settings.h"

namespace quarlo::test {

SettingsEnv::SettingsEnv() {
  for (const auto& row : kSettingsTable)
    vars_.push_back(std::make_unique<ScopedEnv>(std::string(row.variable), std::nullopt));
  for (const char* name : {"QUARLO_CWD_ROOT", "QUARLO_AUDIT_DAYS", "QUARLO_ALLOW_WRITES"})
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  clear_setting_locks();
}

SettingsEnv::~SettingsEnv() { clear_setting_locks(); }

}  // namespace quarlo::test
