#include "ipc_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quarlo::test {

std::string ipc_harness_bin() { return QUARLO_IPC_HARNESS; }

std::vector<IpcAnswer> run_ipc_calls(const std::vector<IpcCall>& calls, const std::string& home,
                                     const IpcHarnessOptions& options) {
  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    nlohmann::json line = {{"id", i}, {"cmd", calls[i].cmd}};
    if (calls[i].args) line["args"] = *calls[i].args;
    if (calls[i].bytes) line["bytes"] = *calls[i].bytes;
    input += line.dump() + "\n";
  }
  // The opener's `xdg-open` refuses at once: no browser ever starts.
  TempDir stubs;
  put_file(stubs.file("xdg-open"), "#!/bin/sh\nexit 3\n", 0700);
  for (const auto& [name, script] : options.stubs) put_file(stubs.file(name), script, 0700);
  const char* own_path = std::getenv("PATH");
  const std::string path = options.path_after.value_or(own_path ? own_path : "/usr/bin:/bin");
  auto r = run_process({ipc_harness_bin()},
                       {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt},
                        {"XDG_CONFIG_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"PATH", stubs.path() + ":" + path}},
                       input, std::chrono::seconds(120));
  std::vector<IpcAnswer> answers(calls.size());
  std::vector<int> seen(calls.size(), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("id") || !j["id"].is_number_unsigned() || j["id"] >= calls.size()) {
      ADD_FAILURE() << "not an answer: " << line;
      continue;
    }
    const std::size_t id = j["id"];
    ++seen[id];
    answers[id].ok = j["ok"] == true;
    answers[id].value = answers[id].ok ? j["value"] : j["error"];
    answers[id].line = line;
  }
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(seen[i], 1) << calls[i].cmd << " (id " << i << ") answered " << seen[i] << " times";
  return answers;
}

}  // namespace quarlo::test
