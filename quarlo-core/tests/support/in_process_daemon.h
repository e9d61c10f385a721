// The daemon's route table behind its own listener, in the test process, on
// a free loopback port: what the relay executor and the end-to-end channel
// talk to when a test needs the same process (the relay marker an executor
// stamps is its own process's secret).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "auth/device_store.h"
#include "server/app_state.h"
#include "server/http_server.h"

namespace quarlo::test {

class InProcessDaemon {
 public:
  explicit InProcessDaemon(DeviceTable devices = {});
  ~InProcessDaemon();
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  std::uint16_t port() const { return own_api_port(*state_); }
  AppState& state() { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

}  // namespace quarlo::test
