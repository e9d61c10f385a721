// The daemon's state and route table in this process, set up for the web
// preview: a paired phone (role full) and an operator (role operate with
// the preview flag), grants timed by a fake monotonic clock (signatures keep
// real time), the preview listener bound on 127.0.0.1. Tokens are asked for
// through POST /preview-token as a phone asks; the listener is then spoken
// to with raw bytes.
//
//   test::PreviewHarness h;
//   const std::string t = h.token(upstream.port());
//   std::string answer = h.exchange("GET / HTTP/1.1\r\nCookie: pv=" + t + "\r\n\r\n");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "server/app_state.h"
#include "server/router.h"
#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo {
class PreviewState;
}

namespace quarlo::test {

inline constexpr std::uint8_t kPreviewPhoneSeed = 21;
inline constexpr std::uint8_t kPreviewOperatorSeed = 22;

class PreviewHarness {
 public:
  explicit PreviewHarness(StartSettings settings = {});
  ~PreviewHarness();

  AppState& state() { return *state_; }
  // Session management as the daemon wires it (sessions in the test's HOME).
  void wire_sessions();
  PreviewState& preview();
  Router& router() { return *router_; }
  FakeTime& time() { return time_; }
  std::uint16_t listener() const { return listener_; }

  // POST /preview-token signed by the device.
  HttpResponse token_call(const std::string& body, const std::string& device = "phone-1",
                          std::uint8_t seed = kPreviewPhoneSeed);
  // A token for the port; `extra` goes into the body after the port.
  std::string token(std::uint16_t port, const std::string& extra = "");

  // One raw exchange on a new connection: the bytes written (and the
  // sending side shut, as a finished client does), everything read until
  // the proxy closes (a failure when it does not).
  std::string exchange(const std::string& bytes);
  // A new connection to the listener.
  UniqueFd connect();

 private:
  TempHome home_;
  ScopedEnv bind_{"QUARLO_BIND_HOST", "127.0.0.1"};
  FakeTime time_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
  std::uint16_t listener_ = 0;
};

// A program of the test in the background (ended with SIGTERM), started
// once its standard output or error says `ready`.
class BackgroundProgram {
 public:
  BackgroundProgram(std::vector<std::string> argv, const std::string& ready,
                    std::optional<std::string> cwd = std::nullopt);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  // Reads what the program goes on writing, so it never blocks on a full
  // pipe.
  std::thread drain_;
};

}  // namespace quarlo::test
