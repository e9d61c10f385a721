// The environment the desktop's in-process daemon starts with in a test:
// PORT the given port, a listener on 127.0.0.1 only, and every variable a
// start sets put back (unset) when the test ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace quarlo::test {

struct BundledStartEnv {
  explicit BundledStartEnv(std::uint16_t port) : port_env{"PORT", std::to_string(port)} {}

  ScopedEnv port_env;
  // Nothing of these tests listens beyond this computer.
  ScopedEnv bind_host{"QUARLO_BIND_HOST", "127.0.0.1"};
  ScopedEnv host_bin{"QUARLO_SESSION_HOST_BIN", std::nullopt};
  ScopedEnv plaintext{"QUARLO_RELAY_PLAINTEXT", std::nullopt};
  ScopedEnv usage{"QUARLO_USAGE_REPORT", std::nullopt};
  ScopedEnv audit{"QUARLO_AUDIT", std::nullopt};
  ScopedEnv roots{"QUARLO_ALLOWED_ROOTS", std::nullopt};
  ScopedEnv write{"QUARLO_ALLOW_WRITE", std::nullopt};
  ScopedEnv screencap{"QUARLO_ALLOW_SCREENCAP", std::nullopt};
  ScopedEnv lang{"LANG", std::nullopt};
  ScopedEnv lc_all{"LC_ALL", std::nullopt};
};

}  // namespace quarlo::test
