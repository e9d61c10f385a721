// The daemon's route table: every path and method in the order the API
// defines them, each with its authentication and body rules, checked row by
// row; and every handler that is not built yet authenticating as its row
// says before it answers 501.
#include "daemon/server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/app_state.h"
#include "auth/device_store.h"
#include "support/device_key.h"
#include "support/net_namespace.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using enum HttpMethod;
using enum RouteAuth;

struct Row {
  const char* path;
  HttpMethod method;
  RouteAuth auth;
  BodyKind body;
  std::size_t limit;  // of a route that reads its body
};

constexpr BodyKind N = BodyKind::kNone;
constexpr BodyKind J = BodyKind::kJson;
constexpr BodyKind B = BodyKind::kBytes;
constexpr std::size_t D = 2097152;

// The API as specified, in its order: 68 paths, 80 method handlers.
const Row kTable[] = {
    {"/health", kGet, kNone, N, D},
    {"/whoami", kPost, kNone, J, D},
    {"/sessions", kGet, kDevice, N, D},
    {"/sessions", kPost, kDevice, J, D},
    {"/sessions/seen", kPost, kDevice, J, D},
    {"/sessions/:id", kDelete, kDevice, N, D},
    {"/sessions/:id", kPatch, kDevice, J, D},
    {"/sessions/:id/prompt", kGet, kDevice, N, D},
    {"/ws", kGet, kInBand, N, D},
    {"/e2e", kGet, kInBand, N, D},
    {"/fs/list", kGet, kDevice, N, D},
    {"/fs/dirs", kGet, kDevice, N, D},
    {"/fs/read", kGet, kDevice, N, D},
    {"/fs/write", kPost, kDevice, J, D},
    {"/fs/file", kDelete, kDevice, N, D},
    {"/fs/raw", kGet, kDevice, N, D},
    {"/fs/download", kGet, kDevice, N, D},
    {"/fs/upload", kPost, kDevice, B, 26214400},
    {"/fs/uploads", kGet, kDevice, N, D},
    {"/fs/uploads", kDelete, kDevice, N, D},
    {"/fs/changes", kGet, kDevice, N, D},
    {"/fs/diff", kGet, kDevice, N, D},
    {"/git/info", kGet, kDevice, N, D},
    {"/git/commit", kPost, kDevice, J, D},
    {"/git/discard", kPost, kDevice, J, D},
    {"/preview-token", kPost, kDevice, J, D},
    {"/preview/ports", kGet, kDevice, N, D},
    {"/session/reply", kPost, kDevice, J, D},
    {"/push/register", kPost, kDevice, J, D},
    {"/push/unregister", kPost, kDevice, J, D},
    {"/push/status", kGet, kDevice, N, D},
    {"/audit", kGet, kDevice, N, D},
    {"/audit/:date", kGet, kDevice, N, D},
    {"/stats", kGet, kDevice, N, D},
    {"/admin/cloud/link", kPost, kAdmin, J, D},
    {"/admin/cloud/link", kDelete, kAdmin, N, D},
    {"/admin/cloud/status", kGet, kAdmin, N, D},
    {"/admin/agents", kGet, kAdmin, N, D},
    {"/admin/screencap/status", kGet, kAdmin, N, D},
    {"/admin/sessions", kGet, kAdmin, N, D},
    {"/admin/sessions", kPost, kAdmin, J, D},
    {"/admin/sessions/:id", kDelete, kAdmin, N, D},
    {"/admin/sessions/:id", kPatch, kAdmin, J, D},
    {"/admin/uploads", kGet, kAdmin, N, D},
    {"/admin/uploads", kDelete, kAdmin, N, D},
    {"/admin/capabilities", kGet, kAdmin, N, D},
    {"/admin/auth/lockouts", kGet, kAdmin, N, D},
    {"/admin/auth/unlock", kPost, kAdmin, B, D},
    {"/admin/devices", kGet, kAdmin, N, D},
    {"/admin/token", kGet, kAdmin, N, D},
    {"/admin/token/rotate", kPost, kAdmin, N, D},
    {"/admin/config", kGet, kAdmin, N, D},
    {"/admin/config", kPut, kAdmin, J, D},
    {"/admin/logs", kGet, kAdmin, N, D},
    {"/admin/audit", kGet, kAdmin, N, D},
    {"/admin/audit/:date", kGet, kAdmin, N, D},
    {"/admin/audit/:date", kDelete, kAdmin, N, D},
    {"/screencap/status", kGet, kDevice, N, D},
    {"/info", kGet, kDevice, N, D},
    {"/keep-awake", kGet, kDevice, N, D},
    {"/keep-awake", kPut, kDevice, J, D},
    {"/agents", kGet, kDevice, N, D},
    {"/mirror/info", kGet, kDevice, N, D},
    {"/mirror/frame", kGet, kDevice, N, D},
    {"/screencap/windows", kGet, kDevice, N, D},
    {"/screencap/frame", kGet, kDevice, N, D},
    {"/feedback", kPost, kDevice, J, 12582912},
    {"/feedback/frame-hold", kPost, kDevice, J, D},
    {"/admin/attention", kGet, kAdmin, N, D},
    {"/admin/status", kGet, kAdmin, N, D},
    {"/admin/devices/pair", kPost, kAdmin, B, D},
    {"/devices/register", kPost, kPairingCode, J, D},
    {"/devices/rotate", kPost, kDevice, J, D},
    {"/devices/me", kGet, kDevice, N, D},
    {"/devices/me", kDelete, kDevice, N, D},
    {"/admin/devices/:id/role", kPost, kAdmin, J, D},
    {"/admin/devices/:id/permissions", kPost, kAdmin, J, D},
    {"/admin/devices/:id/block", kPost, kAdmin, J, D},
    {"/admin/devices/:id", kDelete, kAdmin, N, D},
    {"/admin/devices/:id", kPatch, kAdmin, J, D},
};

const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});
const PeerAddress kLanPhone = PeerAddress::v4({192, 168, 1, 20});
constexpr const char* kToken = "admin-token-for-tests-0123456789";

const test::DeviceKey& phone_key() {
  static const test::DeviceKey k(7);
  return k;
}

class RouteTable : public testing::Test {
 protected:
  RouteTable() {
    DeviceTable devices;
    DeviceRecord r;
    r.id = "phone-1";
    r.createdAt = "2024-01-01T00:00:00Z";
    r.publicKey = phone_key().public_text();
    devices.devices[r.id] = r;
    state_ = std::make_shared<AppState>(kToken, std::move(devices));
  }

  // The JSON body a route gets: an empty object, or for routes whose body
  // has a required member, the least body of that shape.
  static std::string json_body_for(std::string_view target) {
    if (target == "/push/register" || target == "/push/unregister")
      return R"({"token": "tok_aaaaaaaaaaaaaaaaaaaa"})";
    // Body shapes that refuse an empty object before the handler runs.
    if (target == "/fs/write") return R"({"session":"x1","path":"a.txt","content":""})";
    if (target == "/git/commit" || target == "/git/discard") return R"({"session":"x1"})";
    // Port 0 is refused after the caller is checked, without a listener.
    if (target == "/preview-token") return R"({"port": 0})";

    if (target == "/feedback") return R"({"description":"route table"})";
    // An empty token is refused after the caller is checked.
    if (target == "/admin/cloud/link") return R"({"url":"x","token":""})";
    if (target == "/session/reply") return R"({"session":"x1","keys":"y"})";
    return "{}";
  }

  // The route's path with every parameter given a value.
  static std::string concrete(std::string_view pattern) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
      if (pattern[i] == ':') {
        out += "x1";
        while (i < pattern.size() && pattern[i] != '/') ++i;
      } else {
        out += pattern[i++];
      }
    }
    return out;
  }

  HttpResponse call(const Router& router, std::string_view method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers,
                    const PeerAddress& peer = kLoopback, bool json = false) {
    Request req;
    req.method = std::string(method);
    req.target = target;
    req.peer = peer;
    for (auto& [n, v] : headers) req.headers.add(n, v);
    if (json) {
      req.headers.add("content-type", "application/json");
      req.body = json_body_for(target);
    }
    return router.handle(req);
  }

  std::vector<std::pair<std::string, std::string>> signed_by_phone(std::string_view method,
                                                                   std::string_view path) {
    return phone_key().signed_headers("phone-1", method, path, test::now_ms_text(),
                                      test::next_nonce());
  }

  // First: GET /preview/ports probes every listening port it can see, and
  // in a network namespace of its own it sees no other test's servers.
  test::PrivateLoopbackNetwork net_;
  test::TempHome home_;
  std::shared_ptr<AppState> state_;
};

TEST_F(RouteTable, RegistersEveryPathAndMethodInTableOrder) {
  Router router = build_router(state_);
  std::vector<std::tuple<std::string, HttpMethod, RouteAuth, BodyKind, std::size_t>> got, want;
  for (const auto& route : router.routes())
    for (const auto& m : route.methods)
      got.emplace_back(route.pattern, m.method, m.auth, m.body.kind,
                       m.body.kind == BodyKind::kNone ? D : m.body.limit);
  std::vector<std::string> want_paths;
  for (const auto& row : kTable) {
    want.emplace_back(row.path, row.method, row.auth, row.body, row.limit);
    if (want_paths.empty() || want_paths.back() != row.path) want_paths.push_back(row.path);
  }
  // The rows grouped by path keep the table's order as long as each path's
  // methods are listed together, which they are.
  EXPECT_EQ(got, want);
  std::vector<std::string> got_paths;
  for (const auto& route : router.routes()) got_paths.push_back(route.pattern);
  EXPECT_EQ(got_paths, want_paths);
  EXPECT_EQ(router.routes().size(), 68u);
  EXPECT_EQ(router.handler_count(), 80u);
}

TEST_F(RouteTable, BothScreenCaptureStatusPathsShareOneHandlerAndNoOtherIsShared) {
  Router router = build_router(state_);
  std::map<const Handler*, std::vector<std::string>> uses;
  for (const auto& route : router.routes())
    for (const auto& m : route.methods)
      uses[m.handler.get()].push_back(std::string(method_name(m.method)) + " " + route.pattern);
  std::vector<std::vector<std::string>> shared;
  for (const auto& [h, where] : uses)
    if (where.size() > 1) shared.push_back(where);
  EXPECT_EQ(shared, (std::vector<std::vector<std::string>>{
                        {"GET /admin/screencap/status", "GET /screencap/status"}}));

  // The admin check on the /admin path, device authentication on the other.
  const std::vector<std::pair<std::string, std::string>> token = {
      {"Authorization", std::string("Bearer ") + kToken}};
  auto admin = call(router, "GET", "/admin/screencap/status", token);
  EXPECT_EQ(admin.status, 200u) << admin.body;
  auto device_path = call(router, "GET", "/screencap/status", token);
  EXPECT_EQ(device_path.status, 401u);
  EXPECT_EQ(device_path.body, R"({"error":"unauthorized"})");
  auto signed_ok =
      call(router, "GET", "/screencap/status", signed_by_phone("GET", "/screencap/status"), kLanPhone);
  EXPECT_EQ(signed_ok.status, 200u) << signed_ok.body;
  EXPECT_EQ(signed_ok.body, admin.body);
  EXPECT_EQ(call(router, "GET", "/admin/screencap/status", token, kLanPhone).status, 403u);
}

// Every route not built yet: it authenticates as its row says, and only a
// caller that passes reaches the 501 that names it.
TEST_F(RouteTable, EveryRouteAuthenticatesAsItsRowSaysAndUnbuiltOnesAnswer501) {
  Router router = build_router(state_);
  // Routes with their handler in place, and what they answer an empty
  // object (or nothing) from the right caller.
  const std::map<std::string, unsigned> built = {
      {"GET /admin/config", 200},       {"PUT /admin/config", 200},
      {"GET /info", 200},               {"GET /keep-awake", 200},
      {"PUT /keep-awake", 400},         {"GET /admin/capabilities", 200},
      {"GET /admin/auth/lockouts", 200}, {"POST /admin/auth/unlock", 200},
      {"GET /admin/token", 200},        {"POST /admin/token/rotate", 200},
      {"GET /admin/logs", 200},         {"GET /admin/status", 200},
      {"GET /admin/attention", 200},
      {"GET /sessions/:id/prompt", 404}, {"POST /session/reply", 404},
      {"GET /agents", 200},             {"GET /admin/agents", 200},
      {"GET /health", 200},             {"POST /whoami", 400},
      {"GET /ws", 400},                 {"GET /e2e", 400},
      {"GET /sessions", 200},           {"POST /sessions", 400},
      {"POST /sessions/seen", 400},     {"DELETE /sessions/:id", 404},
      {"PATCH /sessions/:id", 404},     {"GET /admin/sessions", 200},
      {"POST /admin/sessions", 400},    {"DELETE /admin/sessions/:id", 400},
      {"PATCH /admin/sessions/:id", 400}, {"GET /admin/uploads", 200},
      {"DELETE /admin/uploads", 200},
      {"POST /admin/devices/pair", 201}, {"POST /devices/register", 400},
      {"POST /push/register", 200},     {"POST /push/unregister", 200},
      {"GET /push/status", 200},        {"POST /preview-token", 400},
      {"GET /preview/ports", 200},
      {"GET /admin/devices", 200},      {"DELETE /admin/devices/:id", 200},
      {"PATCH /admin/devices/:id", 400}, {"POST /admin/devices/:id/block", 404},
      {"POST /admin/devices/:id/role", 400}, {"POST /admin/devices/:id/permissions", 404},
      {"GET /devices/me", 200},         {"DELETE /devices/me", 204},
      {"POST /devices/rotate", 400},
      {"GET /fs/list", 404},            {"GET /fs/dirs", 200},
      {"GET /fs/read", 404},            {"GET /fs/raw", 404},
      {"POST /fs/write", 404},          {"DELETE /fs/file", 404},
      {"GET /fs/download", 404},        {"POST /fs/upload", 404},
      {"GET /fs/uploads", 404},         {"DELETE /fs/uploads", 404},
      {"GET /fs/changes", 404},         {"GET /fs/diff", 404},
      {"GET /git/info", 404},           {"POST /git/commit", 404},
      {"POST /git/discard", 404},
      {"GET /audit", 200},              {"GET /audit/:date", 200},
      {"GET /admin/audit", 200},        {"GET /admin/audit/:date", 200},
      {"DELETE /admin/audit/:date", 200}, {"GET /stats", 200},
      {"GET /mirror/info", 200},       {"GET /mirror/frame", 503},
      {"GET /screencap/status", 200},  {"GET /admin/screencap/status", 200},
      {"GET /screencap/windows", 503}, {"GET /screencap/frame", 503},
      {"POST /feedback", 200},         {"POST /feedback/frame-hold", 200},
      {"GET /admin/cloud/status", 200}, {"POST /admin/cloud/link", 400},
      {"DELETE /admin/cloud/link", 200},
  };
  // Routes that read a query with a required `session` before they look at
  // the caller; the session does not exist.
  const std::set<std::string> session_query = {"/admin/uploads", "/fs/list", "/fs/read",
                                               "/fs/raw", "/fs/file", "/fs/download",
                                               "/fs/upload", "/fs/uploads", "/fs/changes",
                                               "/fs/diff", "/git/info"};
  // The variable's token stays in force through the rotation, so the rows
  // after it still pass.
  test::ScopedEnv fixed_token("QUARLO_TOKEN", kToken);
  const std::vector<std::pair<std::string, std::string>> token = {
      {"Authorization", std::string("Bearer ") + kToken}};
  std::set<std::string> names;
  std::uint8_t n = 0;
  for (const auto& row : kTable) {
    // An address of its own per row: the failures below must not add up to
    // a lockout.
    ++n;
    const PeerAddress kLoopback = PeerAddress::v4({127, 0, 1, n});
    const PeerAddress kLanPhone = PeerAddress::v4({192, 168, 1, n});
    const std::string method(method_name(row.method));
    std::string path = concrete(row.path);
    if (session_query.contains(row.path)) path += "?session=x1";
    const bool json = row.body == BodyKind::kJson;
    SCOPED_TRACE(method + " " + path);
    auto is_built = built.find(method + " " + row.path);
    std::string expect_text = R"({"error":")" + method + " " + row.path + R"( is not built yet"})";

    auto bare = call(router, method, path, {}, kLoopback, json);
    switch (row.auth) {
      case kNone:
      case kInBand:
      case kPairingCode:
        if (is_built != built.end()) {
          EXPECT_EQ(bare.status, is_built->second) << bare.body;
          continue;
        }
        EXPECT_EQ(bare.status, 501u);
        EXPECT_EQ(bare.body, expect_text);
        break;
      case kDevice: {
        EXPECT_EQ(bare.status, 401u);
        EXPECT_EQ(bare.body, R"({"error":"unauthorized"})");
        // The admin token is no device credential.
        EXPECT_EQ(call(router, method, path, token, kLoopback, json).status, 401u);
        auto ok = call(router, method, path, signed_by_phone(method, path), kLanPhone, json);
        // Every answer but an empty one is JSON.
        if (ok.status != 204) {
          EXPECT_EQ(ok.content_type, "application/json");
        }
        if (is_built != built.end()) {
          EXPECT_EQ(ok.status, is_built->second) << ok.body;
          continue;
        }
        EXPECT_EQ(ok.status, 501u) << ok.body;
        EXPECT_EQ(ok.body, expect_text);
        break;
      }
      case kAdmin: {
        EXPECT_EQ(bare.status, 401u);
        auto far = call(router, method, path, token, kLanPhone, json);
        EXPECT_EQ(far.status, 403u);
        EXPECT_EQ(far.body, R"({"error":"admin API is loopback-only"})");
        // A device signature is no admin credential.
        EXPECT_EQ(call(router, method, path, signed_by_phone(method, path), kLoopback, json).status,
                  401u);
        auto ok = call(router, method, path, token, kLoopback, json);
        if (is_built != built.end()) {
          EXPECT_EQ(ok.status, is_built->second) << ok.body;
          continue;
        }
        EXPECT_EQ(ok.status, 501u) << ok.body;
        EXPECT_EQ(ok.body, expect_text);
        break;
      }
    }
    names.insert(expect_text);
  }
  EXPECT_EQ(names.size(), 80u - built.size());  // one text per unbuilt handler
}

TEST_F(RouteTable, LockedOutDevicesGet429OnlyFromRotationAndSelfRemoval) {
  Router router = build_router(state_);
  // Ten requests without credentials lock this address out.
  for (int i = 0; i < 10; ++i) call(router, "GET", "/info", {}, kLanPhone);
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  };
  for (const Case& c : {Case{"POST", "/devices/rotate", 429}, Case{"DELETE", "/devices/me", 429},
                        Case{"GET", "/devices/me", 401}, Case{"GET", "/info", 401}}) {
    auto r = call(router, c.method, c.path, signed_by_phone(c.method, c.path), kLanPhone,
                  std::string(c.method) == "POST");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(RouteTable, DeviceRoutesSignTheDecodedPathAndQueriesAsSent) {
  Router router = build_router(state_);
  // DELETE /sessions/a%20b: the device signs "/sessions/a b".
  auto decoded = call(router, "DELETE", "/sessions/a%20b", signed_by_phone("DELETE", "/sessions/a b"),
                      kLanPhone);
  // Authenticated: the route then finds no such session.
  EXPECT_EQ(decoded.status, 404u) << decoded.body;
  auto raw = call(router, "DELETE", "/sessions/a%20b", signed_by_phone("DELETE", "/sessions/a%20b"),
                  kLanPhone);
  EXPECT_EQ(raw.status, 401u);
  // A request with a query: the target as sent. Authenticated, the route
  // finds no such session.
  auto q = call(router, "GET", "/fs/list?session=a%20b&path=%2Ftmp",
                signed_by_phone("GET", "/fs/list?session=a%20b&path=%2Ftmp"), kLanPhone);
  EXPECT_EQ(q.status, 404u) << q.body;
  auto q_decoded = call(router, "GET", "/fs/list?session=a%20b&path=%2Ftmp",
                        signed_by_phone("GET", "/fs/list?session=a b&path=/tmp"), kLanPhone);
  EXPECT_EQ(q_decoded.status, 401u);
}

TEST_F(RouteTable, TheGateOpensTheRequestRecordsForEveryRequest) {
  Request req;
  EXPECT_FALSE(req.ctx.is_open());
  bool open_for_route = false;
  auto r = request_gate(*state_, req, [&] {
    open_for_route = req.ctx.is_open();
    return HttpResponse::empty(204);
  });
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(open_for_route);
  // An unknown path and a wrong method pass the gate as well (their replies
  // come after it): the 401 below reads the slot the gate opened.
  Router router = build_router(state_);
  EXPECT_EQ(call(router, "GET", "/nothing-here", {}).status, 404u);
  EXPECT_EQ(call(router, "DELETE", "/health", {}).status, 405u);
  const std::string ts = std::to_string(std::stoll(test::now_ms_text()) - 120000);
  auto stale = call(router, "GET", "/info",
                    phone_key().signed_headers("phone-1", "GET", "/info", ts, test::next_nonce()),
                    kLanPhone);
  EXPECT_EQ(stale.body, R"({"error":"stale_signature"})");
}

}  // namespace
}  // namespace quarlo
