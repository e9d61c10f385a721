#include "support/files_harness.h"

#include "daemon/server.h"
#include "lib/files.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "support/device_key.h"

namespace quarlo::test {
namespace {

constexpr const char* kToken = "admin-token-for-the-file-routes-1";
const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});
const PeerAddress kLanPhone = PeerAddress::v4({192, 168, 1, 20});

}  // namespace

const TestPhone kFullPhone{"phone-full", 31, {}};
const TestPhone kOtherPhone{"phone-other", 32, {}};
const TestPhone kOperatePhone{"phone-operate", 33, [](DevicePermissions& p) { p.role = Role::kOperate; }};
const TestPhone kViewPhone{"phone-view", 34, [](DevicePermissions& p) { p.role = Role::kView; }};
const TestPhone kNoBrowsePhone{"phone-no-browse", 35,
                               [](DevicePermissions& p) { p.canBrowseFiles = false; }};
const TestPhone kNoSessionsPhone{"phone-no-sessions", 36, [](DevicePermissions& p) {
                                   p.allowedSessions = std::vector<std::string>{};
                                 }};

FilesHarness::FilesHarness(std::vector<TestPhone> extra, AppStateOptions options) {
  DeviceTable& devices = devices_;
  std::vector<TestPhone> phones = {kFullPhone,    kOtherPhone,    kOperatePhone,
                                   kViewPhone,    kNoBrowsePhone, kNoSessionsPhone};
  phones.insert(phones.end(), extra.begin(), extra.end());
  for (const auto& p : phones) {
    DeviceRecord r;
    r.id = p.id;
    r.createdAt = "2026-01-01T00:00:00Z";
    r.publicKey = DeviceKey(p.seed).public_text();
    if (p.adjust) p.adjust(r.permissions);
    devices.devices[r.id] = r;
  }
  restart(std::move(options));
}

void FilesHarness::restart(AppStateOptions options) {
  router_.reset();
  state_ = std::make_shared<AppState>(kToken, devices_, std::move(options));
  wire_session_services(*state_);
  router_ = std::make_unique<Router>(build_router(state_));
}

FilesHarness::~FilesHarness() {
  for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
}

std::string FilesHarness::make_folder(const std::string& relative) const {
  const std::string path = path_join(home(), relative);
  if (auto made = make_dirs(path, 0755); !made) ADD_FAILURE() << made.error();
  return path;
}

void FilesHarness::start_session(const std::string& id, const std::vector<std::string>& folders,
                                 std::optional<std::vector<std::string>> devices) {
  json::Json body = {{"id", id}, {"roots", folders}};
  if (devices) body["devices"] = *devices;
  auto r = admin("POST", "/admin/sessions", body);
  ASSERT_EQ(r.status, 201u) << r.body;
}

HttpResponse FilesHarness::send(Request req) { return router_->handle(req); }

HttpResponse FilesHarness::phone(const TestPhone& p, std::string_view method,
                                 const std::string& target, std::optional<json::Json> body,
                                 std::string signed_path) {
  if (!body) return phone_bytes(p, method, target, "", std::nullopt, std::move(signed_path));
  return phone_bytes(p, method, target, body->dump(), "application/json", std::move(signed_path));
}

HttpResponse FilesHarness::phone_bytes(const TestPhone& p, std::string_view method,
                                       const std::string& target, std::string body,
                                       std::optional<std::string> content_type,
                                       std::string signed_path) {
  if (signed_path.empty()) signed_path = target;
  Request req;
  req.method = std::string(method);
  req.target = target;
  req.peer = kLanPhone;
  for (auto& [n, v] :
       DeviceKey(p.seed).signed_headers(p.id, method, signed_path, now_ms_text(), next_nonce()))
    req.headers.add(n, v);
  if (content_type) req.headers.add("content-type", *content_type);
  req.body = std::move(body);
  return send(std::move(req));
}

HttpResponse FilesHarness::anonymous(std::string_view method, const std::string& target) {
  Request req;
  req.method = std::string(method);
  req.target = target;
  req.peer = PeerAddress::v4({10, 9, 8, ++next_probe_});
  return send(std::move(req));
}

HttpResponse FilesHarness::admin(std::string_view method, const std::string& target,
                                 std::optional<json::Json> body) {
  Request req;
  req.method = std::string(method);
  req.target = target;
  req.peer = kLoopback;
  req.headers.add("authorization", std::string("Bearer ") + kToken);
  if (body) {
    req.headers.add("content-type", "application/json");
    req.body = body->dump();
  }
  return send(std::move(req));
}

json::Json FilesHarness::body_of(const HttpResponse& r) {
  auto j = json::Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << r.body;
  return j;
}

std::string FilesHarness::error_of(const HttpResponse& r) {
  auto j = json::Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : r.body;
}

}  // namespace quarlo::test
