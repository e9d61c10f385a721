#include "support/preview_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "auth/device_store.h"
#include "daemon/server.h"
#include "lib/spawn.h"
#include "preview/preview_state.h"
#include "session_backend/session_services.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/preview_loop.h"

namespace quarlo::test {

PreviewHarness::PreviewHarness(StartSettings settings) {
  DeviceTable t;
  t.devices["phone-1"] = signing_device("phone-1", kPreviewPhoneSeed);
  DeviceRecord op = signing_device("operator", kPreviewOperatorSeed);
  op.permissions.role = Role::kOperate;
  op.permissions.canPreview = true;
  t.devices[op.id] = op;
  AppStateOptions o;
  // The fake monotonic clock decides grants; signatures keep real time.
  o.clocks = AuthClocks{time_.monotonic(), {}};
  o.settings = settings;
  state_ = std::make_shared<AppState>("admin-token", std::move(t), std::move(o));
  router_ = std::make_unique<Router>(build_router(state_));
}

PreviewHarness::~PreviewHarness() = default;

PreviewState& PreviewHarness::preview() { return preview_state(*state_); }

void PreviewHarness::wire_sessions() { wire_session_services(*state_); }

HttpResponse PreviewHarness::token_call(const std::string& body, const std::string& device,
                                        std::uint8_t seed) {
  Request req;
  req.method = "POST";
  req.target = "/preview-token";
  req.peer = *PeerAddress::parse("192.168.1.20");
  for (auto& [n, v] :
       DeviceKey(seed).signed_headers(device, "POST", "/preview-token", now_ms_text(), next_nonce()))
    req.headers.add(n, v);
  req.headers.add("Content-Type", "application/json");
  req.body = body;
  return router_->handle(req);
}

std::string PreviewHarness::token(std::uint16_t port, const std::string& extra) {
  auto r = token_call(R"({"port":)" + std::to_string(port) + extra + "}");
  EXPECT_EQ(r.status, 200u) << r.body;
  if (r.status != 200) return "";
  auto j = json::Json::parse(r.body);
  listener_ = j["previewPort"].get<std::uint16_t>();
  return j["token"].get<std::string>();
}

std::string PreviewHarness::exchange(const std::string& bytes) {
  auto fd = connect();
  EXPECT_TRUE(write_all(fd.get(), bytes.data(), bytes.size()));
  ::shutdown(fd.get(), SHUT_WR);
  std::string got = read_to_end(fd.get());
  // The read ends at the proxy's close, not at the socket's receive limit.
  EXPECT_TRUE(peer_closed(fd.get())) << "the proxy left the connection open after: " << got;
  return got;
}

UniqueFd PreviewHarness::connect() { return connect_to("127.0.0.1", listener_); }

BackgroundProgram::BackgroundProgram(std::vector<std::string> argv, const std::string& ready,
                                     std::optional<std::string> cwd) {
  auto out = make_pipe();
  if (!out) throw std::runtime_error("pipe");
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_fd = kDevNull;
  o.stdout_fd = out->write.get();
  o.stderr_fd = out->write.get();
  o.cwd = std::move(cwd);
  auto pid = spawn_process(o);
  if (!pid) throw std::runtime_error(pid.error());
  pid_ = *pid;
  out->write.reset();
  out_ = std::move(out->read);
  std::string seen;
  char buf[512];
  while (seen.find(ready) == std::string::npos) {
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) {
      ::kill(pid_, SIGTERM);
      wait_exit_status(pid_);
      throw std::runtime_error("program did not start: " + seen);
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
  drain_ = std::thread([fd = out_.get()] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
}

BackgroundProgram::~BackgroundProgram() {
  ::kill(pid_, SIGTERM);
  wait_exit_status(pid_);
  drain_.join();  // the pipe ended with the program
}

}  // namespace quarlo::test
