// Request authentication against real Ed25519 signatures (libsodium signs,
// the daemon verifies): the admin token, signed device requests, freshness
// edges, single-use nonces, lockouts with their replies, lines and audit
// entries, client keys, the per-request records, permissions and session
// admission.
#include "auth/request_auth.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "auth/credentials.h"
#include "foundation/home.h"
#include "foundation/token.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "auth/peer.h"
#include "support/audit_entries.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::FakeTime;
using test::TempHome;

constexpr const char* kToken = "tok_AbCdEfGhIjKlMnOpQrStUvWxYz0123";

using test::DeviceKey;

PeerAddress peer(std::string_view text) { return PeerAddress::parse(text).value(); }

const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});
const PeerAddress kPhone = PeerAddress::v4({203, 0, 113, 7});
const PeerAddress kOtherPhone = PeerAddress::v4({203, 0, 113, 8});

std::string error_of(const ErrorReply& r) { return r.body_text(); }

class RequestAuth : public testing::Test {
 protected:
  RequestAuth() : state_(kToken, devices(), time_.clocks()) {}

  static DeviceTable devices() {
    DeviceTable t;
    auto add = [&](const std::string& id, const DeviceKey& key, auto&& edit) {
      DeviceRecord r;
      r.id = id;
      r.createdAt = "2024-01-01T00:00:00Z";
      r.publicKey = key.public_text();
      edit(r);
      t.devices[id] = r;
    };
    add("phone-1", key1(), [](DeviceRecord& r) {
      r.permissions.role = Role::kOperate;
      r.permissions.allowedSessions = std::vector<std::string>{"s1"};
    });
    add("phone-2", key2(), [](DeviceRecord&) {});
    add("revoked", key1(), [](DeviceRecord& r) { r.revoked = true; });
    add("expired", key1(), [](DeviceRecord& r) { r.expiresAt = "2001-01-01T00:00:00Z"; });
    return t;
  }
  static const DeviceKey& key1() {
    static const DeviceKey k(1);
    return k;
  }
  static const DeviceKey& key2() {
    static const DeviceKey k(2);
    return k;
  }

  std::string now_text(std::int64_t offset_ms = 0) const {
    return std::to_string(time_.wall_ms() + offset_ms);
  }
  std::string fresh_nonce() { return "nonce-" + std::to_string(++nonce_counter_); }

  // Headers of a request signed by `key` as `device`.
  HeaderList signed_headers(const DeviceKey& key, const std::string& device,
                            std::string_view method, std::string_view path,
                            const std::string& stamp, const std::string& nonce) const {
    return HeaderList{{"x-device-id", device},
                      {"x-timestamp", stamp},
                      {"x-nonce", nonce},
                      {"x-signature", key.sign(signature_message(method, path, stamp, nonce))}};
  }
  HeaderList signed_now(const std::string& device = "phone-1", std::string_view path = "/sessions",
                        const DeviceKey* key = nullptr) {
    return signed_headers(key ? *key : key1(), device, "GET", path, now_text(), fresh_nonce());
  }

  AuthOutcome auth(std::string_view method, std::string_view path, const RequestHeaders& h,
                   const PeerAddress& p = kPhone) {
    ctx_ = RequestContext::open_request();
    return authenticate_request(state_, ctx_, method, path, h, p);
  }
  AuthOutcome get(const RequestHeaders& h, const PeerAddress& p = kPhone,
                  std::string_view path = "/sessions") {
    return auth("GET", path, h, p);
  }
  std::optional<ErrorReply> admin(const RequestHeaders& h, const PeerAddress& p = kLoopback,
                                  std::string_view path = "/admin/status") {
    ctx_ = RequestContext::open_request();
    return authorize_admin(state_, ctx_, "GET", path, h, p);
  }

  // How an ordinary device route answers an outcome.
  std::optional<ErrorReply> device_route_reply(const AuthOutcome& o) const {
    if (std::holds_alternative<Authenticated>(o)) return std::nullopt;
    return unauthorized_reply(ctx_);
  }

  static std::optional<AuthFailure> reason(const AuthOutcome& o) {
    if (auto* u = std::get_if<Unauthorized>(&o)) return u->reason;
    return std::nullopt;
  }
  static bool ok(const AuthOutcome& o) { return std::holds_alternative<Authenticated>(o); }
  static bool locked(const AuthOutcome& o) { return std::holds_alternative<LockedOut>(o); }

  TempHome home_;
  FakeTime time_;
  AuthState state_;
  RequestContext ctx_;
  int nonce_counter_ = 0;
};

// ---- admin token -----------------------------------------------------------

TEST_F(RequestAuth, AdminTokenOnlyAsExactBearerFromLoopback) {
  for (auto p : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    auto o = auth("GET", "/admin/status",
                  HeaderList{{"Authorization", std::string("Bearer ") + kToken}}, peer(p));
    ASSERT_TRUE(ok(o)) << p;
    const AuthedCaller& c = std::get<Authenticated>(o).caller;
    EXPECT_EQ(c, (AuthedCaller{DevicePermissions{}, std::nullopt}));
    for (std::size_t i = 0; i < kPermissionFlagCount; ++i)
      EXPECT_TRUE(c.permissions.allows(static_cast<PermissionFlag>(i)));
    EXPECT_FALSE(ctx_.auth_failure());
    EXPECT_EQ(ctx_.actor(), (RequestActor{"token", "full"}));
    EXPECT_FALSE(admin(HeaderList{{"authorization", std::string("Bearer ") + kToken}}, peer(p)))
        << p;
  }

  const std::string tok = kToken;
  for (const std::string& value : std::vector<std::string>{
           "bearer " + tok, "BEARER " + tok, "Bearer  " + tok, "Bearer " + tok + " ",
           " Bearer " + tok, "Bearer " + tok.substr(1), "Bearer " + tok + "x", "Bearer",
           std::string("Bearer "), "Basic " + tok, tok, "Bearer " + tok.substr(0, 31) + "\xc3"}) {
    auto o = auth("GET", "/admin/status", HeaderList{{"authorization", value}}, kLoopback);
    EXPECT_EQ(reason(o), AuthFailure::kUnauthorized) << value;
    EXPECT_EQ(ctx_.auth_failure(), AuthFailure::kUnauthorized);
    EXPECT_FALSE(ctx_.actor());
    auto reply = admin(HeaderList{{"authorization", value}});
    ASSERT_TRUE(reply) << value;
    EXPECT_EQ(reply->status, 401u);
    EXPECT_EQ(error_of(*reply), R"({"error":"unauthorized"})");
  }
  EXPECT_EQ(reason(auth("GET", "/admin", HeaderList{}, kLoopback)), AuthFailure::kUnauthorized);
  EXPECT_EQ(state_.bad_credentials.size(), 0u);
}

TEST_F(RequestAuth, AdminRoutesRefuseRemoteForwardedAndChannelTraffic) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* peer;
    HeaderList headers;
  };
  const std::vector<Case> refused = {
      {"192.168.1.20", {{"authorization", bearer}}},
      {"10.0.0.5", {{"authorization", bearer}}},
      {"203.0.113.7", {{"authorization", bearer}}},
      {"fe80::1", {{"authorization", bearer}}},
      {"127.0.0.1", {{"authorization", bearer}, {"X-Forwarded-For", "127.0.0.1"}}},
      {"127.0.0.1", {{"authorization", bearer}, {"x-forwarded-for", ""}}},
      {"127.0.0.1", {{"authorization", bearer}, {"cf-connecting-ip", "198.51.100.1"}}},
      {"127.0.0.1", {{"authorization", bearer}, {"forwarded", "for=1.2.3.4"}}},
      {"127.0.0.1", {{"authorization", bearer}, {"x-quarlo-channel", "e2e"}}},
      {"::1", {{"authorization", bearer}, {"x-quarlo-channel", "\x80"}}},
  };
  for (const auto& c : refused) {
    auto reply = admin(c.headers, peer(c.peer));
    ASSERT_TRUE(reply) << c.peer;
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(error_of(*reply), R"({"error":"admin API is loopback-only"})");
    EXPECT_FALSE(ctx_.actor());
  }
  // None of these is counted.
  EXPECT_EQ(state_.bad_credentials.size(), 0u);

  // The admin check on a path outside /admin passes nothing.
  auto reply = admin(HeaderList{{"authorization", bearer}}, kLoopback, "/sessions");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
}

TEST_F(RequestAuth, TwentyWrongAdminTokensFromLoopbackNeverLock) {
  for (int i = 0; i < 20; ++i) {
    auto reply = admin(HeaderList{{"authorization", "Bearer wrong-" + std::to_string(i)}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401u) << i;
  }
  EXPECT_EQ(state_.bad_credentials.size(), 0u);
  EXPECT_TRUE(test::all_audit_entries().empty());
  EXPECT_FALSE(admin(HeaderList{{"authorization", std::string("Bearer ") + kToken}}));
}

TEST_F(RequestAuth, DeviceSignatureIsNotAnAdminCredential) {
  auto h = signed_headers(key1(), "phone-1", "GET", "/admin/status", now_text(), fresh_nonce());
  EXPECT_EQ(reason(auth("GET", "/admin/status", h, kLoopback)), AuthFailure::kUnauthorized);
  auto h2 = signed_headers(key2(), "phone-2", "GET", "/admin/status", now_text(), fresh_nonce());
  auto reply = admin(h2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
  EXPECT_EQ(error_of(*reply), R"({"error":"unauthorized"})");
}

TEST_F(RequestAuth, EmptyStoredTokenMatchesNothing) {
  AuthState empty("", {}, time_.clocks());
  RequestContext ctx = RequestContext::open_request();
  auto o = authenticate_request(empty, ctx, "GET", "/admin",
                                HeaderList{{"authorization", "Bearer "}}, kLoopback);
  EXPECT_EQ(reason(o), AuthFailure::kUnauthorized);
}

// The command line rotates the token by rewriting the file; a running
// daemon must take the new one and refuse the old one from the next admin
// request on, with no restart.
TEST_F(RequestAuth, TokenFileRewrittenOnDiskBecomesTheTokenInForce) {
  test::ScopedEnv no_override("QUARLO_TOKEN", std::nullopt);
  ASSERT_TRUE(ensure_data_dir());
  auto accepts = [&](const std::string& token) {
    return !admin(HeaderList{{"authorization", "Bearer " + token}}).has_value();
  };
  ASSERT_TRUE(accepts(kToken));  // no file yet: the start value holds

  struct Step {
    std::optional<std::string> file;  // written when set; nothing: the file removed
    std::string in_force;
    std::string refused;
  };
  const std::vector<Step> steps = {
      {"rotated-one\n", "rotated-one", kToken},
      {"rotated-two\n", "rotated-two", "rotated-one"},
      {"  \n", "rotated-two", ""},             // blank: nothing changes
      {"\xff\xfe\n", "rotated-two", ""},     // not text: nothing changes
      {std::nullopt, "rotated-two", ""},       // gone: nothing changes
      {"rotated-three", "rotated-three", "rotated-two"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.in_force + " / " + step.file.value_or("(removed)"));
    if (step.file) {
      ASSERT_TRUE(write_file_atomic(admin_token_path(), *step.file, 0600));
    } else {
      std::remove(admin_token_path().c_str());
    }
    EXPECT_TRUE(accepts(step.in_force));
    if (!step.refused.empty()) {
      EXPECT_FALSE(accepts(step.refused));
    }
    EXPECT_EQ(state_.admin_token(), step.in_force);
  }
}

TEST_F(RequestAuth, TokenFromTheEnvironmentIgnoresTheFile) {
  test::ScopedEnv from_env("QUARLO_TOKEN", std::string(kToken));
  ASSERT_TRUE(ensure_data_dir());
  ASSERT_TRUE(write_file_atomic(admin_token_path(), "from-the-file\n", 0600));
  EXPECT_FALSE(admin(HeaderList{{"authorization", std::string("Bearer ") + kToken}}));
  EXPECT_TRUE(admin(HeaderList{{"authorization", "Bearer from-the-file"}}));
}

// ---- device signatures -----------------------------------------------------

TEST_F(RequestAuth, SignedDeviceRequestGivesACopyOfItsPermissions) {
  auto o =
      auth("DELETE", "/sessions/s1",
           signed_headers(key1(), "phone-1", "DELETE", "/sessions/s1", now_text(), fresh_nonce()));
  ASSERT_TRUE(ok(o));
  const AuthedCaller& c = std::get<Authenticated>(o).caller;
  EXPECT_EQ(c.device_id, "phone-1");
  EXPECT_EQ(c.permissions.role, Role::kOperate);
  EXPECT_EQ(c.permissions.allowedSessions, std::vector<std::string>{"s1"});
  EXPECT_EQ(ctx_.actor(), (RequestActor{"phone-1", "operate"}));
  EXPECT_FALSE(ctx_.auth_failure());

  // The caller is a copy: changing the store later does not reach it.
  find_device(*state_.devices.lock(), "phone-1")->permissions.role = Role::kView;
  EXPECT_EQ(c.permissions.role, Role::kOperate);
}

TEST_F(RequestAuth, FreshnessEdgesBothWays) {
  for (std::int64_t off : {-60000, 60000, 0, -1, 59999}) {
    auto h = signed_headers(key1(), "phone-1", "GET", "/sessions", now_text(off), fresh_nonce());
    EXPECT_TRUE(ok(get(h))) << off;
  }
  for (std::int64_t off : {-60001, 60001, -3600000, 86400000}) {
    auto h = signed_headers(key1(), "phone-1", "GET", "/sessions", now_text(off), fresh_nonce());
    auto o = get(h);
    EXPECT_EQ(reason(o), AuthFailure::kStaleSignature) << off;
    auto reply = device_route_reply(o);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401u);
    EXPECT_EQ(error_of(*reply), R"({"error":"stale_signature"})");
  }
  // Stale signatures are not counted.
  EXPECT_EQ(state_.bad_credentials.size(), 0u);
  EXPECT_EQ(state_.replays.size(), 0u);
  EXPECT_TRUE(test::all_audit_entries().empty());
}

TEST_F(RequestAuth, TimestampForms) {
  // "+" and the digits: accepted, and the "+" is part of what was signed.
  const std::string plus = "+" + now_text();
  EXPECT_TRUE(ok(get(signed_headers(key1(), "phone-1", "GET", "/sessions", plus, "p1"))));
  HeaderList forged = signed_headers(key1(), "phone-1", "GET", "/sessions", now_text(), "p2");
  HeaderList resent{{"x-device-id", "phone-1"},
                    {"x-timestamp", plus},
                    {"x-nonce", "p2"},
                    {"x-signature", std::string(*forged.first("x-signature"))}};
  EXPECT_EQ(reason(get(resent)), AuthFailure::kUnauthorized);
  // Leading zeros are digits like any other.
  EXPECT_TRUE(ok(get(
      signed_headers(key1(), "phone-1", "GET", "/sessions", "000" + now_text(), fresh_nonce()))));

  for (const std::string& stamp : std::vector<std::string>{
           std::string("+"), std::string(""), "-" + now_text(), "++" + now_text(), " " + now_text(),
           now_text() + " ", now_text() + "a", now_text() + ".0", "0x10",
           // One more than 2^128 - 1.
           std::string("340282366920938463463374607431768211456")}) {
    auto h = signed_headers(key1(), "phone-1", "GET", "/sessions", stamp, fresh_nonce());
    EXPECT_EQ(reason(get(h)), AuthFailure::kUnauthorized) << stamp;
    state_.bad_credentials.clear_failures("203.0.113.7");  // keep lockouts out of the way
  }
  // 2^128 - 1 parses, and is simply far off.
  auto h = signed_headers(key1(), "phone-1", "GET", "/sessions",
                          "340282366920938463463374607431768211455", fresh_nonce());
  EXPECT_EQ(reason(get(h)), AuthFailure::kStaleSignature);

  // A wall clock before 1970 refuses everything.
  time_.set_wall_ms(-5);
  auto before = signed_headers(key1(), "phone-1", "GET", "/sessions", "0", fresh_nonce());
  EXPECT_EQ(reason(get(before)), AuthFailure::kUnauthorized);
}

TEST_F(RequestAuth, BadSignedRequestsAreUnauthorized) {
  const std::string stamp = now_text();
  auto good = [&] {
    return signed_headers(key1(), "phone-1", "GET", "/sessions", stamp, fresh_nonce());
  };
  auto without = [&](std::string_view name) {
    HeaderList src = good(), out;
    for (auto n : {"x-device-id", "x-timestamp", "x-nonce", "x-signature"})
      if (n != name) out.add(n, std::string(*src.first(n)));
    return out;
  };
  std::vector<std::pair<std::string, HeaderList>> cases;
  for (auto n : {"x-device-id", "x-timestamp", "x-nonce", "x-signature"})
    cases.emplace_back(std::string("without ") + n, without(n));
  cases.emplace_back("nothing", HeaderList{});
  cases.emplace_back("unknown device",
                     signed_headers(key1(), "phone-9", "GET", "/sessions", stamp, fresh_nonce()));
  cases.emplace_back("revoked",
                     signed_headers(key1(), "revoked", "GET", "/sessions", stamp, fresh_nonce()));
  cases.emplace_back("expired",
                     signed_headers(key1(), "expired", "GET", "/sessions", stamp, fresh_nonce()));
  cases.emplace_back("other key",
                     signed_headers(key2(), "phone-1", "GET", "/sessions", stamp, fresh_nonce()));
  cases.emplace_back("other path", signed_headers(key1(), "phone-1", "GET", "/sessions?x=1", stamp,
                                                  fresh_nonce()));
  cases.emplace_back("other method",
                     signed_headers(key1(), "phone-1", "POST", "/sessions", stamp, fresh_nonce()));
  {
    HeaderList h = good(), bad;
    for (auto n : {"x-device-id", "x-timestamp", "x-signature"})
      bad.add(n, std::string(*h.first(n)));
    bad.add("x-nonce", "caf\xc3\xa9");  // not text: counts as absent
    cases.emplace_back("nonce not text", bad);
  }
  // Each from its own address, so no lockout intervenes.
  std::uint8_t host = 0;
  for (const auto& [name, h] : cases) {
    auto o = get(h, PeerAddress::v4({198, 51, 100, ++host}));
    EXPECT_EQ(reason(o), AuthFailure::kUnauthorized) << name;
    EXPECT_EQ(error_of(*device_route_reply(o)), R"({"error":"unauthorized"})") << name;
  }
  // Each of them counted against its client.
  auto entries = state_.bad_credentials.entries();
  EXPECT_EQ(entries.size(), cases.size());
  for (const auto& [key, e] : entries) EXPECT_EQ(e.count, 1u) << key;
}

TEST_F(RequestAuth, BearerOnADevicePathIsRefusedOtherSchemesIgnored) {
  // The admin token on a device route: 401 "unauthorized", counted, even
  // with valid signed headers beside it.
  HeaderList h = signed_now();
  h.add("authorization", std::string("Bearer ") + kToken);
  auto o = get(h);
  EXPECT_EQ(reason(o), AuthFailure::kUnauthorized);
  EXPECT_EQ(error_of(*device_route_reply(o)), R"({"error":"unauthorized"})");
  EXPECT_EQ(state_.bad_credentials.entries().at(0).second.count, 1u);
  // Even from loopback: a device path from the machine itself is counted too.
  HeaderList local{{"authorization", std::string("Bearer ") + kToken}};
  EXPECT_EQ(reason(get(local, kLoopback)), AuthFailure::kUnauthorized);
  EXPECT_EQ(state_.bad_credentials.size(), 2u);

  for (std::string scheme : {"bearer " + std::string(kToken), std::string("Basic dXNlcjpwdw=="),
                             std::string("Bearer"), std::string("Token abc")}) {
    HeaderList s = signed_now();
    s.add("Authorization", scheme);
    EXPECT_TRUE(ok(get(s))) << scheme;
  }
  // A success forgets the client's bad credentials.
  EXPECT_EQ(state_.bad_credentials.size(), 1u);
}

// ---- replays ---------------------------------------------------------------

TEST_F(RequestAuth, SameSignedRequestTwiceIsAReplay) {
  const HeaderList h = signed_now();
  EXPECT_TRUE(ok(get(h)));
  time_.advance(59s);
  auto o = get(h);
  EXPECT_EQ(reason(o), AuthFailure::kReplayedSignature);
  EXPECT_EQ(ctx_.auth_failure(), AuthFailure::kReplayedSignature);
  EXPECT_EQ(error_of(*device_route_reply(o)), R"({"error":"replayed_signature"})");
  // Counted only against replays.
  EXPECT_EQ(state_.bad_credentials.size(), 0u);
  EXPECT_EQ(state_.replays.entries().at(0).second.count, 1u);

  // A request stamped now is fresh up to exactly 60 s later: its nonce is
  // still known then.
  const HeaderList h2 = signed_now();
  EXPECT_TRUE(ok(get(h2)));
  time_.advance(60s);
  EXPECT_EQ(reason(get(h2)), AuthFailure::kReplayedSignature);
  time_.advance(1ms);
  EXPECT_EQ(reason(get(h2)), AuthFailure::kStaleSignature);
}

TEST_F(RequestAuth, RequestStampedAheadCannotBeReplayedLater) {
  const auto t0 = time_.mono();
  const HeaderList h =
      signed_headers(key1(), "phone-1", "GET", "/sessions", now_text(60000), fresh_nonce());
  ASSERT_TRUE(ok(get(h)));
  for (auto at : {61s, 75s, 90s, 105s, 119s, 120s}) {
    time_.advance(t0 + at - time_.mono());
    EXPECT_EQ(reason(get(h)), AuthFailure::kReplayedSignature) << at.count();
  }
  time_.advance(1ms);
  EXPECT_EQ(reason(get(h)), AuthFailure::kStaleSignature);
}

TEST_F(RequestAuth, OnlyCorrectlySignedRequestsUseUpANonce) {
  const std::string stamp = now_text();
  auto forged = signed_headers(key2(), "phone-1", "GET", "/sessions", stamp, "shared");
  EXPECT_EQ(reason(get(forged)), AuthFailure::kUnauthorized);
  auto real = signed_headers(key1(), "phone-1", "GET", "/sessions", stamp, "shared");
  EXPECT_TRUE(ok(get(real)));
}

TEST_F(RequestAuth, HundredReplaysLockTheClient) {
  const HeaderList h = signed_now();
  ASSERT_TRUE(ok(get(h)));
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 100; ++i) {
    time_.advance(100ms);
    ASSERT_EQ(reason(get(h)), AuthFailure::kReplayedSignature) << i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "auth lockout: 203.0.113.7 (100 replays in 9s)\n");

  auto lockouts = test::audit_entries_of(AuditKind::kAuthLockout);
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(lockouts[0].actor, "unauthenticated");
  EXPECT_EQ(lockouts[0].role, "none");
  EXPECT_EQ(
      lockouts[0].detail.dump(),
      R"({"failures":100,"path":"/sessions","reason":"replayed_signature","source":"c61f86dd3671"})");
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kAuthFailed).empty());

  // Now even a good request from there is locked out; elsewhere all is well.
  ctx_ = RequestContext::open_request();
  EXPECT_TRUE(locked(get(signed_now())));
  EXPECT_TRUE(ok(get(signed_now(), kOtherPhone)));
}

TEST_F(RequestAuth, ConcurrentCopiesOfOneRequestPassOnce) {
  const HeaderList h = signed_now();
  constexpr int kThreads = 8;
  std::atomic<int> passed{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      RequestContext ctx = RequestContext::open_request();
      auto p = PeerAddress::v4({198, 51, 100, static_cast<std::uint8_t>(i)});
      auto o = authenticate_request(state_, ctx, "GET", "/sessions", h, p);
      if (ok(o)) ++passed;
      if (reason(o) == AuthFailure::kReplayedSignature) ++replayed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(replayed.load(), kThreads - 1);
}

// ---- lockouts --------------------------------------------------------------

TEST_F(RequestAuth, TenthBadSignatureLocksTheAddressThenGoodRequestsGet401) {
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 10; ++i) {
    time_.advance(2s);
    auto bad = signed_headers(key2(), "phone-1", "GET", "/sessions", now_text(), fresh_nonce());
    ASSERT_EQ(reason(get(bad)), AuthFailure::kUnauthorized) << i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "auth lockout: 203.0.113.7 (10 failures in 18s)\n");
  ASSERT_EQ(test::audit_entries_of(AuditKind::kAuthFailed).size(), 1u);
  auto lockouts = test::audit_entries_of(AuditKind::kAuthLockout);
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(lockouts[0].detail["failures"], 10);
  EXPECT_EQ(lockouts[0].detail["source"], "c61f86dd3671");

  // A correctly signed request from there: locked out, nothing checked or
  // counted, and an ordinary device route answers 401 "unauthorized".
  const HeaderList good = signed_now();
  auto o = get(good);
  ASSERT_TRUE(locked(o));
  EXPECT_FALSE(ctx_.auth_failure());
  EXPECT_FALSE(ctx_.actor());
  auto reply = device_route_reply(o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
  EXPECT_EQ(error_of(*reply), R"({"error":"unauthorized"})");
  // Key rotation and self-removal answer the same outcome with 429.
  EXPECT_EQ(too_many_attempts_reply().status, 429u);
  EXPECT_EQ(error_of(too_many_attempts_reply()), R"({"error":"too many failed attempts"})");
  EXPECT_EQ(state_.bad_credentials.entries().at(0).second.count, 10u);
  // The nonce was not used up while locked out.
  time_.advance(899s);
  EXPECT_TRUE(locked(get(signed_now())));
  EXPECT_TRUE(ok(get(signed_now(), kOtherPhone)));

  time_.advance(1s);  // 900 s after the tenth failure
  EXPECT_TRUE(ok(get(signed_now())));
  EXPECT_EQ(state_.bad_credentials.size(), 0u);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kAuthLockout).size(), 1u);
}

TEST_F(RequestAuth, NoCredentialAtAllCountsAndSuccessForgets) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(reason(get(HeaderList{})), AuthFailure::kUnauthorized);
  ASSERT_TRUE(ok(get(signed_now())));
  for (int i = 0; i < 9; ++i) ASSERT_EQ(reason(get(HeaderList{})), AuthFailure::kUnauthorized);
  EXPECT_FALSE(locked(get(signed_now())));
  // Two windows' first failures, no lockout.
  EXPECT_EQ(test::audit_entries_of(AuditKind::kAuthFailed).size(), 2u);
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kAuthLockout).empty());
  for (int i = 0; i < 10; ++i) (void)get(HeaderList{});
  EXPECT_TRUE(locked(get(signed_now())));
}

TEST_F(RequestAuth, ClientKeysFollowClientAddress) {
  testing::internal::CaptureStderr();
  // From a LAN peer, forwarding headers change nothing: one key.
  for (int i = 0; i < 10; ++i)
    (void)get(HeaderList{{"x-forwarded-for", "198.51.100." + std::to_string(i)},
                         {"cf-connecting-ip", "198.51.100." + std::to_string(i)}},
              peer("192.168.1.30"));
  EXPECT_TRUE(locked(get(signed_now(), peer("192.168.1.30"))));

  // Relayed phones are told apart by the marker's peer, not by loopback.
  auto relayed = [&](const std::string& who) {
    HeaderList h = signed_now();
    h.add("x-quarlo-peer", relay_marker() + " " + who);
    return h;
  };
  for (int i = 0; i < 10; ++i) {
    HeaderList h{{"x-quarlo-peer", relay_marker() + " phone-A"}};
    (void)get(h, kLoopback);
  }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(locked(get(relayed("phone-A"), kLoopback)));
  EXPECT_TRUE(ok(get(relayed("phone-B"), kLoopback)));
  // x-forwarded-for from loopback names nobody: the key is loopback itself.
  HeaderList xff = signed_now();
  xff.add("x-forwarded-for", "phone-A");
  EXPECT_TRUE(ok(get(xff, kLoopback)));

  std::set<std::string> keys;
  for (const auto& [k, e] : state_.bad_credentials.entries()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"192.168.1.30", "phone-A"}));
  // Audit entries never hold an address or a relayed name.
  for (const auto& e : test::all_audit_entries()) {
    const std::string d = e.detail.dump();
    EXPECT_EQ(d.find("192.168"), std::string::npos) << d;
    EXPECT_EQ(d.find("phone-A"), std::string::npos) << d;
  }
}

// ---- per-request records ---------------------------------------------------

TEST_F(RequestAuth, ClosedContextSkipsWritesAndSlotHoldsTheLastOutcome) {
  RequestContext closed;
  auto o = authenticate_request(state_, closed, "GET", "/sessions", signed_now(), kPhone);
  EXPECT_TRUE(ok(o));
  EXPECT_FALSE(closed.is_open());
  EXPECT_FALSE(closed.actor());
  EXPECT_FALSE(closed.auth_failure());
  auto stale = signed_headers(key1(), "phone-1", "GET", "/sessions", now_text(-70000), "x");
  (void)authenticate_request(state_, closed, "GET", "/sessions", stale, kPhone);
  EXPECT_FALSE(closed.auth_failure());
  EXPECT_EQ(error_of(unauthorized_reply(closed)), R"({"error":"unauthorized"})");

  // Within one request the slot holds the last authentication's outcome.
  RequestContext ctx = RequestContext::open_request();
  EXPECT_EQ(error_of(unauthorized_reply(ctx)), R"({"error":"unauthorized"})");
  (void)authenticate_request(state_, ctx, "GET", "/sessions", stale, kPhone);
  EXPECT_EQ(error_of(unauthorized_reply(ctx)), R"({"error":"stale_signature"})");
  (void)authenticate_request(state_, ctx, "GET", "/sessions", signed_now(), kPhone);
  EXPECT_FALSE(ctx.auth_failure());
  EXPECT_EQ(error_of(unauthorized_reply(ctx)), R"({"error":"unauthorized"})");
  EXPECT_EQ(ctx.actor(), (RequestActor{"phone-1", "operate"}));
}

// ---- permissions and session admission -------------------------------------

TEST(CallerPermissionsJson, RoleRuleListsAndRoots) {
  TempHome home;
  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "/srv,/opt/work");
  test::ScopedEnv cwd("QUARLO_CWD_ROOT", std::nullopt);
  DevicePermissions p;
  p.role = Role::kOperate;
  p.canKill = true;
  p.canBrowseFiles = false;
  p.canPush = true;
  p.allowedSessions = std::vector<std::string>{};
  p.allowedRoots = std::vector<std::string>{"/srv/a"};
  EXPECT_EQ(caller_permissions_json(std::string("phone-1"), p).dump(),
            R"({"allowedAgents":null,"allowedRoots":["/srv/a"],"allowedSessions":[],)"
            R"("canBrowseFiles":false,"canCapture":false,"canCreate":false,)"
            R"("canDownloadFiles":false,"canGit":false,"canKill":false,"canPreview":false,)"
            R"("canPush":true,"canReadHistory":true,"canWriteFiles":false,"deviceId":"phone-1",)"
            R"("effectiveRoots":{"folders":["/srv/a"],"unbounded":false},"role":"operate"})");

  test::ScopedEnv none("QUARLO_ALLOWED_ROOTS", std::nullopt);
  auto admin = caller_permissions_json(std::nullopt, DevicePermissions{});
  EXPECT_TRUE(admin["deviceId"].is_null());
  EXPECT_EQ(admin["role"], "full");
  for (auto k : {"canCreate", "canWriteFiles", "canGit", "canCapture", "canKill", "canPreview",
                 "canBrowseFiles", "canReadHistory", "canPush", "canDownloadFiles"})
    EXPECT_EQ(admin[k], true) << k;
  EXPECT_EQ(admin["effectiveRoots"].dump(), R"({"folders":[],"unbounded":true})");
}

// Session management's answers, scripted, with every question recorded.
class ScriptedPins : public SessionDevicePins {
 public:
  bool refuses_all = false;
  bool admitted = true;
  bool cached = true;
  mutable int asked = 0;
  bool session_refuses_all_devices(std::string_view) const override {
    ++asked;
    return refuses_all;
  }
  bool device_admitted_by_pin(std::string_view, const std::optional<std::string>&) const override {
    ++asked;
    return admitted;
  }
  bool device_passes_pin_cached(std::string_view,
                                const std::optional<std::string>&) const override {
    ++asked;
    return cached;
  }
};

TEST(SessionAdmission, DeviceMayOpenSession) {
  ScriptedPins pins;
  AuthedCaller caller{DevicePermissions{}, std::string("phone-1")};
  EXPECT_TRUE(device_may_open_session(pins, caller, "abc-DEF_123"));

  for (const std::string& id : {std::string(65, 'a'), std::string("a.b"), std::string(""),
                                std::string("a/b"), std::string("a b")}) {
    pins.asked = 0;
    EXPECT_FALSE(device_may_open_session(pins, caller, id)) << id;
    EXPECT_EQ(pins.asked, 0) << id;
  }
  EXPECT_TRUE(device_may_open_session(pins, caller, std::string(64, 'a')));

  pins.refuses_all = true;
  EXPECT_FALSE(device_may_open_session(pins, caller, "s1"));
  pins.refuses_all = false;
  pins.admitted = false;
  EXPECT_FALSE(device_may_open_session(pins, caller, "s1"));
  pins.admitted = true;
  caller.permissions.allowedSessions = std::vector<std::string>{"s1"};
  EXPECT_TRUE(device_may_open_session(pins, caller, "s1"));
  EXPECT_FALSE(device_may_open_session(pins, caller, "s2"));
  caller.permissions.allowedSessions = std::vector<std::string>{};
  EXPECT_FALSE(device_may_open_session(pins, caller, "s1"));
}

TEST(SessionAdmission, SessionVisibleToDevice) {
  ScriptedPins pins;
  EXPECT_TRUE(session_visible_to_device(pins, std::nullopt, std::string("d"), std::nullopt));
  EXPECT_EQ(pins.asked, 0);
  EXPECT_TRUE(session_visible_to_device(pins, std::string("s1"), std::string("d"), std::nullopt));
  EXPECT_TRUE(session_visible_to_device(pins, std::string("s1"), std::string("d"),
                                        std::vector<std::string>{"s1", "s2"}));
  EXPECT_FALSE(session_visible_to_device(pins, std::string("s3"), std::string("d"),
                                         std::vector<std::string>{"s1", "s2"}));
  pins.cached = false;
  EXPECT_FALSE(session_visible_to_device(pins, std::string("s1"), std::string("d"), std::nullopt));
}

}  // namespace
}  // namespace quarlo
