// The daemon's router in this process, with one paired phone that signs its
// requests the way a phone does: for benchmarks of routes without the
// network in the way. Sessions it starts are real session hosts
// (QUARLO_SESSION_HOST_BIN names the program) and are ended with it.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/credentials.h"
#include "download_measure.h"
#include "daemon/server.h"
#include "lib/encoding.h"
#include "server/app_state.h"
#include "server/router.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"

namespace quarlo::bench {

inline constexpr const char* kDevice = "bench-phone";
inline constexpr const char* kToken = "bench-admin-token-0000000000000001";

[[noreturn]] inline void router_die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The bench's phone: one key pair for the whole run.
struct PhoneKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  PhoneKey() {
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
};

// The four headers of a request signed by the bench's phone.
inline std::vector<std::pair<std::string, std::string>> signed_by(const unsigned char* sk,
                                                           const std::string& method,
                                                           const std::string& signed_path) {
  return phone_signature(sk, kDevice, method, signed_path);
}

// The daemon's router in this process, with the bench's phone paired.
class InProcess {
 public:
  explicit InProcess(const PhoneKey& key) : key_(key) {
    DeviceTable devices;
    DeviceRecord r;
    r.id = kDevice;
    r.createdAt = "2026-01-01T00:00:00Z";
    r.publicKey = base64_encode(key.pk, sizeof key.pk);
    devices.devices[r.id] = r;
    state_ = std::make_shared<AppState>(kToken, std::move(devices));
    wire_session_services(*state_);
    router_ = std::make_unique<Router>(build_router(state_));
  }
  ~InProcess() {
    for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
  }

  void start_session(const std::string& id, const std::string& folder) {
    Request req = base("POST", "/admin/sessions");
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    req.headers.add("authorization", std::string("Bearer ") + kToken);
    req.headers.add("content-type", "application/json");
    req.body = nlohmann::json{{"id", id}, {"cwd", folder}}.dump();
    auto r = router_->handle(req);
    if (r.status != 201) router_die("the session did not start: " + r.body);
  }

  // GET routes sign the target, POST routes their path.
  HttpResponse phone(const std::string& method, const std::string& target, std::string body = "",
                     const std::string& signed_path = "") {
    Request req = base(method, target);
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    for (auto& [n, v] : signed_by(key_.sk, method, signed_path.empty() ? target : signed_path))
      req.headers.add(n, v);
    if (!body.empty()) req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    return router_->handle(req);
  }

 private:
  static Request base(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    return req;
  }
  const PhoneKey& key_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
};

}  // namespace quarlo::bench
