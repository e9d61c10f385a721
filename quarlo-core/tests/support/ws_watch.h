// A paired device's session socket (`/ws`, signed with "sig.v1"), held open
// by the independent Python client (tests/e2e/ws_client.py, scenario
// "watch") while a test changes the device, with every message it receives
// written down as a line.
//
//   test::WsWatch ws(port, "phone-1", 7, home + "/ws-phone-1");
//   ... change the device ...
//   EXPECT_TRUE(ws.wait_for("device revoked"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::test {

class WsWatch {
 public:
  // Returns once the device is authenticated (ok() tells whether it got
  // that far). `record` is the file the lines go to.
  WsWatch(std::uint16_t port, const std::string& device_id, std::uint8_t seed, std::string record);
  ~WsWatch();  // ends the client if it still runs
  WsWatch(const WsWatch&) = delete;
  WsWatch& operator=(const WsWatch&) = delete;

  bool ok() const { return ok_; }
  // Every line so far after "authenticated": messages, then "closed" and
  // the close code once the daemon ended the connection.
  std::vector<std::string> lines() const;
  // Waits until some line holds `text`.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::string record_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace quarlo::test
