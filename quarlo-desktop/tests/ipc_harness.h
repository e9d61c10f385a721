// Running `desktop_ipc_harness`: the command bridge of the desktop without
// a window, fed calls on standard input, with a HOME of the test's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace quarlo::test {

struct IpcCall {
  std::string cmd;
  // The payload's JSON text; nothing: no `args` member ({}).
  std::optional<std::string> args;
  // A bytes payload (Base64).
  std::optional<std::string> bytes;
};

struct IpcAnswer {
  bool ok = false;
  nlohmann::json value;  // `value` or `error`
  std::string line;      // as written
};

struct IpcHarnessOptions {
  // Stand-in programs put first on PATH, by name: their shell script. An
  // `xdg-open` that fails at once is there unless replaced.
  std::map<std::string, std::string> stubs;
  // What follows the stand-ins on PATH; nothing: the test's own PATH.
  std::optional<std::string> path_after;
};

// Runs the calls (ids 0, 1, ...) in one harness, without a display and
// with an `xdg-open` that fails (no browser can open); their answers by
// id. A test failure when the harness fails or an id is not answered
// exactly once.
std::vector<IpcAnswer> run_ipc_calls(const std::vector<IpcCall>& calls, const std::string& home,
                                     const IpcHarnessOptions& options = {});

std::string ipc_harness_bin();

}  // namespace quarlo::test
