// POST /feedback/frame-hold and POST /feedback through the route table in
// this process, with real session hosts: a recorder (a program that is no
// agent) and a fake `claude` first on the sessions' PATH, both writing every
// byte they read to a file, so the exact bytes typed can be compared. Then
// one pass against a real `quarlo server`.
#include "capture/feedback_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/feedback.h"
#include "capture/frame_store.h"
#include "daemon/server.h"
#include "files/uploads.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "support/audit_entries.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/phone_daemon.h"
#include "support/pictures.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kToken = "admin-token-feedback-00000000001";
constexpr const char* kDash = " \xE2\x80\x94 ";

// Prints a line, then per its first argument turns bracketed paste on
// ("paste") or asks a question ("ask"), and writes every byte it reads, in
// raw mode, to the file named by its second argument.
constexpr const char* kRecorder = R"(#!/usr/bin/python3
import os, sys, tty
mode, out = sys.argv[1], sys.argv[2]
os.write(1, b"recorder ready\r\n")
if mode == "paste":
    os.write(1, b"\x1b[?2004h")
if mode == "ask":
    os.write(1, b"Edit config.json\r\nDo you want to proceed? (y/n) ")
tty.setraw(0)
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
while True:
    b = os.read(0, 4096)
    if not b:
        break
    os.write(fd, b)
)";

const test::PairedPhone kFull{"full", 81, {}};
const test::PairedPhone kOperator{"operator", 82,
                                  [](DevicePermissions& p) { p.role = Role::kOperate; }};
const test::PairedPhone kViewer{"viewer", 83, [](DevicePermissions& p) { p.role = Role::kView; }};
const test::PairedPhone kElsewhere{"elsewhere", 84, [](DevicePermissions& p) {
                                     p.allowedSessions = std::vector<std::string>{"other"};
                                   }};
const test::PairedPhone kNoCapture{"no-capture", 85,
                                   [](DevicePermissions& p) { p.canCapture = false; }};

class FeedbackRoutes : public testing::Test {
 protected:
  FeedbackRoutes() {
    frame_store().reset(time_.monotonic(), false);
    const std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    // The same program under an agent's name and under another.
    test::put_file(bin + "/claude", kRecorder, 0755);
    test::put_file(bin + "/recorder", kRecorder, 0755);
    path_.emplace("PATH", bin + ":" + env_get("PATH").value_or("/usr/bin:/bin"));
    test::put_file(home_.path() + "/.quarlo/agents.json",
                   R"([{"id":"fakeclaude","label":"Claude","command":"exec claude \"$FB_MODE\" \"$FB_OUT\""},
                       {"id":"recorder","label":"Recorder","command":"exec recorder \"$FB_MODE\" \"$FB_OUT\""}])");
    DeviceTable table;
    for (const auto* p : {&kFull, &kOperator, &kViewer, &kElsewhere, &kNoCapture}) {
      DeviceRecord r = test::signing_device(p->id, p->seed);
      if (p->adjust) p->adjust(r.permissions);
      table.devices[r.id] = r;
    }
    state_ = std::make_shared<AppState>(kToken, std::move(table));
    wire_session_services(*state_);
    router_ = std::make_unique<Router>(build_router(state_));
  }
  ~FeedbackRoutes() override {
    for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
    // The output threads record the ends in this HOME: they finish first.
    EXPECT_TRUE(wait_for_hub_pumps(std::chrono::seconds(30)));
    frame_store().reset({}, false);
  }

  // Starts a session running the agent in `mode`, opens its hub (as a viewer
  // would) and waits for its first line. Answers the file of bytes it reads.
  std::string start(const std::string& id, const std::string& agent, const std::string& mode,
                    bool open_hub = true) {
    const std::string out = dir_.file(id + ".typed");
    test::ScopedEnv m("FB_MODE", mode);
    test::ScopedEnv o("FB_OUT", out);
    Request req;
    req.method = "POST";
    req.target = "/admin/sessions";
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    req.headers.add("authorization", std::string("Bearer ") + kToken);
    req.headers.add("content-type", "application/json");
    req.body = Json{{"id", id}, {"cwd", home_.path()}, {"agent", agent}}.dump();
    auto r = router_->handle(req);
    EXPECT_EQ(r.status, 201u) << r.body;
    if (!open_hub) return out;
    auto hub = state_->live_sessions->open_session_hub(id, std::nullopt);
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().text());
    if (!hub) return out;
    const std::string_view wanted = mode == "ask" ? "(y/n)" : "recorder ready";
    EXPECT_TRUE(test::wait_until([&] { return shows(**hub, wanted); }));
    if (mode == "paste") {
      // The host has seen the mode switch once the emulator reports it.
      EXPECT_TRUE(test::wait_until([&] {
        auto job = session_foreground(id);
        return job && job->paste == BracketedPaste::kOn;
      }));
    }
    return out;
  }
  static bool shows(SessionHub& hub, std::string_view text) {
    std::lock_guard lock(hub.backlog->mu);
    return backlog_to_vec(*hub.backlog).find(text) != std::string::npos;
  }

  HttpResponse post(const test::PairedPhone& p, const std::string& path, const std::string& body) {
    Request req;
    req.method = "POST";
    req.target = path;
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    for (auto& [n, v] : test::DeviceKey(p.seed).signed_headers(p.id, "POST", path,
                                                                test::now_ms_text(),
                                                                test::next_nonce()))
      req.headers.add(n, v);
    req.headers.add("content-type", "application/json");
    req.body = body;
    return router_->handle(req);
  }
  HttpResponse note(const test::PairedPhone& p, const Json& body) {
    return post(p, "/feedback", body.dump());
  }
  static Json reply(const HttpResponse& r) { return Json::parse(r.body); }

  std::string queue_path() const { return home_.data_dir() + "/FEEDBACK_QUEUE.md"; }
  std::string queue() const { return test::file_text(queue_path()); }
  // What the program in the session has read so far, once `n` bytes came.
  std::string typed(const std::string& file, std::size_t n) {
    EXPECT_TRUE(test::wait_until([&] { return test::file_text(file).size() >= n; }))
        << test::file_text(file);
    return test::file_text(file);
  }
  std::vector<std::string> uploads_of(const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(uploads_dir() + "/" + id, ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::TempDir dir_;
  test::FakeTime time_;
  std::optional<test::ScopedEnv> path_;
  test::ScopedEnv bin_{"QUARLO_SESSION_HOST_BIN", test::quarlo_bin()};
  test::ScopedEnv log_{"QUARLO_SESSION_HOST_LOG", dir_.file("host.log")};
  test::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
  const std::string png_ = test::png_picture(32, 16, {200, 10, 10});
};

TEST_F(FeedbackRoutes, HoldingAFrame) {
  const std::string id = store_frame("mirror:", png_);
  auto held = post(kFull, "/feedback/frame-hold", Json{{"frame", id}}.dump());
  EXPECT_EQ(held.status, 200u);
  EXPECT_EQ(held.body, R"({"held":true,"ttlSec":600})");
  EXPECT_EQ(frame_store().held_count(), 1u);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& body :
       {Json{{"frame", upper}}.dump(), Json{{"frame", "xyz"}}.dump(), std::string("{}"),
        std::string(R"({"frame":null})"), Json{{"frame", std::string(32, 'a')}}.dump()}) {
    SCOPED_TRACE(body);
    auto r = post(kFull, "/feedback/frame-hold", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"code":"frame_expired","held":false})");
  }
  for (const auto* p : {&kOperator, &kViewer, &kNoCapture}) {
    auto r = post(*p, "/feedback/frame-hold", Json{{"frame", id}}.dump());
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"code":"not_permitted","error":"this device may not see the screen"})");
  }
}

TEST_F(FeedbackRoutes, ANoteIsQueuedSavedTypedAndAudited) {
  const std::string typed_file = start("t1", "recorder", "plain");
  auto r = note(kFull, {{"description", " fix header "},
                        {"session", "t1"},
                        {"target", "home"},
                        {"image", "data:image/png;base64," + base64_encode(png_)}});
  ASSERT_EQ(r.status, 200u) << r.body;
  Json j = reply(r);
  ASSERT_TRUE(j["screenshot"].is_string()) << r.body;
  const std::string shot = j["screenshot"];
  EXPECT_EQ(r.body, Json({{"delivered", true},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", shot}})
                        .dump());
  // <uploads>/t1/<stamp>-feedback.png, the stamp the time with "-" for ":" and ".".
  const std::string folder = uploads_dir() + "/t1/";
  ASSERT_TRUE(shot.starts_with(folder)) << shot;
  const std::string name = shot.substr(folder.size());
  EXPECT_TRUE(name.ends_with("Z-feedback.png")) << name;
  EXPECT_EQ(name.size(), std::string("2026-01-02T03-04-05Z-feedback.png").size()) << name;
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_EQ(test::file_text(shot), png_);
  EXPECT_EQ(test::file_mode(shot) & 0777, 0600u);

  const std::string q = queue();
  const std::string tail = std::string(kDash) + "preview\n- target: home\n- screenshot: " + shot +
                           "\n- request: fix header\n";
  ASSERT_TRUE(q.ends_with(tail)) << q;
  ASSERT_EQ(q.rfind("\n## ", 0), 0u) << q;
  EXPECT_EQ(q.size(), 4 + 20 + tail.size()) << q;  // "\n## " and the time
  EXPECT_EQ(test::file_mode(queue_path()) & 0777, 0600u);
  EXPECT_EQ(test::file_mode(home_.data_dir()) & 0777, 0700u);

  const std::string expected_note =
      "[phone feedback] home" + std::string(kDash) + "fix header (screenshot: " + shot + ")";
  EXPECT_EQ(typed(typed_file, expected_note.size()), expected_note);

  auto entries = test::audit_entries_of(AuditKind::kFeedback);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "full");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_EQ(entries[0].session, std::optional<std::string>("t1"));
  EXPECT_EQ(entries[0].detail, (Json{{"screenshot", true}, {"target", "home"}}));

  // A second note: a second entry, also beginning with an empty line.
  auto again = note(kFull, {{"description", "second"}, {"session", "t1"}});
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.body, Json({{"delivered", true},
                              {"ok", true},
                              {"queue", queue_path()},
                              {"screenshot", nullptr}})
                            .dump());
  EXPECT_EQ(queue(), q + "\n## " + queue().substr(q.size() + 4, 20) + kDash +
                         "preview\n- request: second\n");
  ASSERT_EQ(test::audit_entries_of(AuditKind::kFeedback).size(), 2u);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFeedback)[1].detail,
            (Json{{"screenshot", false}, {"target", nullptr}}));
}

TEST_F(FeedbackRoutes, RefusalsBeforeAnythingIsKept) {
  const std::string ascii4000(4000, 'x');
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";
  const std::string jpeg = test::jpeg_picture(30, 20, {1, 2, 3});
  // Bytes after the picture's end change nothing; they make its base64 end
  // in padding, to take away.
  std::string padded_png = png_;
  while (base64_encode(padded_png).back() != '=') padded_png += '\0';
  std::string unpadded = base64_encode(padded_png);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string spaced = base64_encode(png_);
  spaced.insert(10, " ");
  const std::string unsupported =
      R"({"code":"image_unsupported","error":"The picture must be a PNG or JPEG."})";
  const std::string too_large =
      R"({"code":"image_too_large","error":"The picture is too large to attach."})";
  struct Case {
    const test::PairedPhone* phone;
    Json body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {&kViewer, {{"description", "x"}}, 403, R"({"error":"role: view-only device"})"},
      {&kFull, {{"description", "   "}}, 400, R"({"error":"description required"})"},
      {&kFull, {{"description", accents + "a"}}, 400, R"({"error":"description too long"})"},
      {&kFull, {{"description", "x"}, {"image", "data:image/jpg;base64," + base64_encode(jpeg)}},
       400, unsupported},
      {&kFull, {{"description", "x"}, {"image", "data:image/png," + base64_encode(png_)}}, 400,
       unsupported},
      {&kFull, {{"description", "x"}, {"image", "data:image/png;base64," + spaced}}, 400,
       unsupported},
      {&kFull, {{"description", "x"}, {"image", "data:image/png;base64," + unpadded}}, 400,
       unsupported},
      {&kFull,
       {{"description", "x"}, {"image", base64_encode(test::png_header_only(0, 10))}},
       400,
       unsupported},
      {&kFull,
       {{"description", "x"}, {"image", base64_encode(test::png_header_only(4097, 1))}},
       413,
       too_large},
      {&kFull, {{"description", "x"}, {"image", std::string(11184816, 'A')}}, 413, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 120));
    auto r = note(*c.phone, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(queue(), "(missing)");
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFeedback).empty());

  // The body reader's own refusal above 12 MiB.
  auto big = post(kFull, "/feedback", std::string(12582913, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, kBodyTooLargeText);

  // What passes: exactly 4000 bytes, 4096 by 4096 pixels, bare base64.
  for (const Json& body :
       {Json{{"description", accents}}, Json{{"description", ascii4000}},
        Json{{"description", "x"}, {"image", base64_encode(test::png_header_only(4096, 4096))}},
        Json{{"description", "x"}, {"image", base64_encode(png_)}}}) {
    auto r = note(kFull, body);
    EXPECT_EQ(r.status, 200u) << r.body;
  }
}

TEST_F(FeedbackRoutes, PicturesAndFrames) {
  const std::string typed_file = start("t1", "recorder", "plain");
  const std::string image = "data:image/png;base64," + base64_encode(png_);
  const std::string frame_png = test::png_picture(8, 8, {0, 0, 255});
  const std::string frame_id = store_frame("mirror:", frame_png);

  // The image wins over the frame: no refusal for an operate device.
  auto r = note(kOperator,
                {{"description", "both"}, {"session", "t1"}, {"image", image}, {"frame", frame_id}});
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(reply(r)["screenshot"].is_string()) << r.body;
  EXPECT_EQ(test::file_text(reply(r)["screenshot"]), png_);

  // A frame alone from an operate device: skipped, the note still goes on.
  r = note(kOperator, {{"description", "frame only"}, {"session", "t1"}, {"frame", frame_id}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, Json({{"delivered", true},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", nullptr},
                          {"screenshotSkipped", "not_permitted"}})
                        .dump());
  EXPECT_TRUE(queue().ends_with("- request: frame only\n")) << queue();
  EXPECT_TRUE(test::wait_until([&] {
    return test::file_text(typed_file).find("[phone feedback] frame only") != std::string::npos;
  })) << test::file_text(typed_file);

  // A frame never issued.
  r = note(kFull, {{"description", "x"}, {"session", "t1"}, {"frame", std::string(32, 'b')}});
  EXPECT_EQ(reply(r)["screenshotSkipped"], "frame_expired") << r.body;

  // Held, and read 599 s later: attached (a JPEG frame keeps its kind).
  const std::string jpeg = test::jpeg_picture(8, 8, {1, 1, 1});
  const std::string held = store_frame("screencap:1", jpeg);
  ASSERT_TRUE(hold_frame(held));
  time_.advance(599s);
  r = note(kFull, {{"description", "held"}, {"session", "t1"}, {"frame", held}});
  ASSERT_TRUE(reply(r)["screenshot"].is_string()) << r.body;
  const std::string shot = reply(r)["screenshot"];
  EXPECT_TRUE(shot.ends_with("-feedback.jpg")) << shot;
  EXPECT_EQ(test::file_text(shot), jpeg);
  // An image of spaces counts as none: the frame is used.
  r = note(kFull, {{"description", "spaces"}, {"session", "t1"}, {"image", "   "}, {"frame", held}});
  ASSERT_TRUE(reply(r)["screenshot"].is_string()) << r.body;
  EXPECT_EQ(test::file_text(reply(r)["screenshot"]), jpeg);

  // No session: nowhere to keep the picture, nothing typed.
  r = note(kFull, {{"description", "x"}, {"image", image}});
  EXPECT_EQ(r.body, Json({{"delivered", false},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", nullptr},
                          {"screenshotSkipped", "no_session"}})
                        .dump());

  // A full quota: no room, the note still goes on.
  const std::string filler = uploads_dir() + "/t1/filler.bin";
  test::put_file(filler, "");
  // Sparse: the quota counts sizes, not blocks.
  ASSERT_EQ(::truncate(filler.c_str(), kUploadQuotaBytes), 0);
  const auto before = uploads_of("t1").size();
  r = note(kFull, {{"description", "full"}, {"session", "t1"}, {"image", image}});
  EXPECT_EQ(reply(r)["screenshotSkipped"], "no_room") << r.body;
  EXPECT_EQ(reply(r)["delivered"], true) << r.body;
  EXPECT_EQ(uploads_of("t1").size(), before);
}

TEST_F(FeedbackRoutes, SubmitPressesEnterOnlyForAnAgent) {
  // A program that is no agent: the note without Enter.
  const std::string plain = start("t1", "recorder", "plain");
  auto r = note(kFull, {{"description", "look"}, {"session", "t1"}, {"submit", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, Json({{"delivered", true},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", nullptr},
                          {"submitReason", "not_agent"},
                          {"submitted", false}})
                        .dump());
  EXPECT_EQ(feedback::front_agent_kind(feedback_session_access(), "t1").kind, std::nullopt);
  EXPECT_EQ(typed(plain, 21), "[phone feedback] look");

  // The fake claude with bracketed paste on: the paste, then one CR.
  const std::string paste = start("c1", "fakeclaude", "paste");
  const auto front = feedback::front_agent_kind(feedback_session_access(), "c1");
  EXPECT_EQ(front.kind, std::optional<std::string>("claude"));
  EXPECT_TRUE(front.bracketed_paste);
  r = note(kFull, {{"description", "go on"}, {"session", "c1"}, {"submit", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, Json({{"delivered", true},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", nullptr},
                          {"submitted", true}})
                        .dump());
  const std::string sent = "\x1b[200~[phone feedback] go on\x1b[201~\r";
  EXPECT_EQ(typed(paste, sent.size()), sent);
}

TEST_F(FeedbackRoutes, SubmitWhileTheAgentAsksKeepsNothing) {
  const std::string asked = start("c2", "fakeclaude", "ask");
  const std::string image = "data:image/png;base64," + base64_encode(png_);
  auto r = note(kFull,
                {{"description", "now"}, {"session", "c2"}, {"submit", true}, {"image", image}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body,
            R"({"code":"prompt_open","error":"The agent is asking you something. Answer it first, then send your note again.","submitted":false})");
  EXPECT_EQ(queue(), "(missing)");
  EXPECT_TRUE(uploads_of("c2").empty());
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFeedback).empty());
  // Without submit the same note is queued and typed (the question stays).
  r = note(kFull, {{"description", "later"}, {"session", "c2"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(typed(asked, 22), "[phone feedback] later");
}

TEST_F(FeedbackRoutes, WithoutALiveHubNothingIsTyped) {
  // A session nobody views has no hub: queued, not delivered.
  const std::string file = start("t2", "recorder", "plain", /*open_hub=*/false);
  auto r = note(kFull, {{"description", "quiet"}, {"session", "t2"}, {"submit", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, Json({{"delivered", false},
                          {"ok", true},
                          {"queue", queue_path()},
                          {"screenshot", nullptr},
                          {"submitted", false}})
                        .dump());
  EXPECT_TRUE(queue().ends_with("- request: quiet\n"));

  // A session the caller may not open: queued, not typed, no picture.
  const std::string t3 = start("t3", "recorder", "plain");
  r = note(kElsewhere, {{"description", "not yours"},
                        {"session", "t3"},
                        {"image", "data:image/png;base64," + base64_encode(png_)}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(reply(r)["delivered"], false);
  EXPECT_EQ(reply(r)["screenshotSkipped"], "no_session");
  EXPECT_TRUE(queue().ends_with("- request: not yours\n"));
  EXPECT_TRUE(uploads_of("t3").empty());
  // The session reads nothing of it (a note to it from a permitted device
  // arrives, so the file is there to look at).
  r = note(kFull, {{"description", "yours"}, {"session", "t3"}});
  EXPECT_EQ(typed(t3, 22), "[phone feedback] yours");
}

TEST_F(FeedbackRoutes, TheQueueKeepsTheTextAsSentAndTheNoteIsOneLine) {
  const std::string file = start("t1", "recorder", "plain");
  auto r = note(kFull, {{"description", "one\x1b[31m\r\ntwo\nthree"},
                        {"session", "t1"},
                        {"source", "x\n## forged"},
                        {"target", ""}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(queue().ends_with(std::string(kDash) +
                                "x\n## forged\n- target: \n- request: one\x1b[31m\r\ntwo\nthree\n"))
      << queue();
  const std::string note_text = "[phone feedback] one [31m  two three";
  EXPECT_EQ(typed(file, note_text.size()), note_text);
}

TEST_F(FeedbackRoutes, FailuresToSave) {
  const std::string file = start("t1", "recorder", "plain");
  // The uploads folder of the session is a link: the picture is not saved.
  std::filesystem::create_directories(uploads_dir());
  ASSERT_EQ(::symlink(dir_.path().c_str(), (uploads_dir() + "/t1").c_str()), 0);
  testing::internal::CaptureStderr();
  auto r = note(kFull, {{"description", "linked"},
                        {"session", "t1"},
                        {"image", "data:image/png;base64," + base64_encode(png_)}});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(reply(r)["screenshotSkipped"], "save_failed") << r.body;
  EXPECT_NE(err.find("feedback: could not save the screenshot: Io("), std::string::npos) << err;
  EXPECT_TRUE(queue().ends_with("- request: linked\n"));

  // The queue is a folder: 500, a log line, nothing typed.
  std::filesystem::remove(queue_path());
  std::filesystem::create_directory(queue_path());
  testing::internal::CaptureStderr();
  r = note(kFull, {{"description", "lost?"}, {"session", "t1"}});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"Could not save your feedback. Try again."})");
  EXPECT_NE(err.find("feedback: could not save: "), std::string::npos) << err;
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFeedback).size(), 1u);
  // Only the first note reached the session.
  EXPECT_EQ(typed(file, 23), "[phone feedback] linked");
}

// ---- against a real daemon ----

TEST(FeedbackDaemon, ANoteWithAPictureThroughTheServer) {
  const test::PairedPhone phone{"phone", 91, {}};
  test::PhoneDaemon d({phone});
  d.start();
  ASSERT_EQ(d.start_session("t1").status, 201);
  const std::string png = test::png_picture(12, 12, {5, 6, 7});
  auto send = [&](const std::string& body) {
    test::HttpCall c{.method = "POST", .target = "/feedback"};
    c.headers = test::DeviceKey(phone.seed).signed_headers(phone.id, "POST", "/feedback",
                                                           test::now_ms_text(), test::next_nonce());
    c.headers.emplace_back("content-type", "application/json");
    c.body = body;
    return test::http_call(d.daemon().port(), c);
  };
  auto r = send(Json{{"description", "from afar"},
                     {"session", "t1"},
                     {"target", "login page"},
                     {"image", "data:image/png;base64," + base64_encode(png)}}
                    .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Json::parse(r.body);
  const std::string queue = d.data_file("FEEDBACK_QUEUE.md");
  EXPECT_EQ(j["queue"], queue);
  EXPECT_EQ(j["delivered"], false);  // nobody views t1, so it has no hub
  ASSERT_TRUE(j["screenshot"].is_string()) << r.body;
  EXPECT_EQ(test::file_text(j["screenshot"]), png);
  EXPECT_TRUE(test::file_text(queue).ends_with("- target: login page\n- screenshot: " +
                                               j["screenshot"].get<std::string>() +
                                               "\n- request: from afar\n"));
  auto entries = d.audit_entries(AuditKind::kFeedback);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail, (Json{{"screenshot", true}, {"target", "login page"}}));

  auto big = send(std::string(12582913, ' '));
  EXPECT_EQ(big.status, 413);
}

}  // namespace
}  // namespace quarlo
