#include "cloud/reach_supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cloud/machine_hash.h"
#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/relay_tunnel.h"
#include "foundation/secret_store.h"
#include "lib/blocking_pool.h"
#include "support/fake_cloud.h"
#include "lib/json_record.h"
#include "support/fake_relay_hub.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

const TargetTunnel kT1{"https://cloud.test", "tok1", "h1.example"};
const TargetTunnel kT2{"https://cloud.test", "tok2", "h2.example"};
constexpr std::uint32_t kPid = 4242;

// Runs passes over a scripted relay: what each pass planned.
struct Passes {
  SupervisorState state;
  SupervisorOptions options;
  PassPlan pass(const RemoteTarget& target, const RelayView& relay = {}) {
    auto plan = plan_pass(state, target, relay, options, kPid);
    state = plan.next;
    return plan;
  }
};

TEST(PlanPass, OffStopsTheRelayAndResetsTheRetryDelay) {
  Passes p;
  p.pass(TargetRetry{});
  p.pass(TargetRetry{});
  auto off = p.pass(TargetOff{"off"}, RelayView{kT1, false, std::nullopt, true});
  EXPECT_TRUE(off.stop_relay);
  EXPECT_FALSE(off.start);
  EXPECT_EQ(off.wait, 2s);
  EXPECT_EQ(p.state.retry_delay, 2s);
  ASSERT_TRUE(off.store);
  EXPECT_EQ(remote_report_json(*off.store), R"({"state":"off","reason":"off","pid":4242})");
  // Unchanged: nothing stored again.
  EXPECT_FALSE(p.pass(TargetOff{"off"}).store);
}

TEST(PlanPass, RetryWaitsDoubleToTheirCapAndFallBack) {
  for (const RemoteTarget& reset : {RemoteTarget{TargetOff{"off"}}, RemoteTarget{kT1}}) {
    Passes p;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(p.pass(TargetRetry{}).wait);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    p.pass(reset);
    EXPECT_EQ(p.pass(TargetRetry{}).wait, 2s);
  }
  Passes p;
  auto first = p.pass(TargetRetry{}, RelayView{kT1, false, std::nullopt, false});
  EXPECT_TRUE(first.stop_relay);
  ASSERT_TRUE(first.store);
  EXPECT_EQ(remote_report_json(*first.store), R"({"state":"retrying","pid":4242})");
}

TEST(PlanPass, TunnelStartsKeepsOrReplacesTheRelay) {
  Passes p;
  auto start = p.pass(kT1);
  EXPECT_FALSE(start.stop_relay);
  EXPECT_EQ(start.start, kT1);
  EXPECT_EQ(start.wait, 2s);
  ASSERT_TRUE(start.store);
  EXPECT_EQ(start.store->state, "retrying");

  // The same tunnel, confirmed: kept, and "on".
  auto keep = p.pass(kT1, RelayView{kT1, false, std::nullopt, true});
  EXPECT_FALSE(keep.stop_relay);
  EXPECT_FALSE(keep.start);
  ASSERT_TRUE(keep.store);
  EXPECT_EQ(remote_report_json(*keep.store), R"({"state":"on","hostname":"h1.example","pid":4242})");
  EXPECT_FALSE(p.pass(kT1, RelayView{kT1, false, std::nullopt, true}).store);

  // Another tunnel: the old relay stops before the new one starts.
  auto other = p.pass(kT2, RelayView{kT1, false, std::nullopt, true});
  EXPECT_TRUE(other.stop_relay);
  EXPECT_EQ(other.start, kT2);
  ASSERT_TRUE(other.store);
  EXPECT_EQ(other.store->state, "retrying");

  // A relay that finished for another reason is started again.
  auto again = p.pass(kT2, RelayView{kT2, true, RelayEnd::Stopped, false});
  EXPECT_TRUE(again.drop_finished);
  EXPECT_FALSE(again.stop_relay);
  EXPECT_EQ(again.start, kT2);
}

TEST(PlanPass, ARefusedLinkKeepsItsTunnelOff) {
  Passes p;
  p.pass(kT1);
  auto refused = p.pass(kT1, RelayView{kT1, true, RelayEnd::LinkRefused, false});
  EXPECT_TRUE(refused.drop_finished);
  EXPECT_FALSE(refused.start);
  EXPECT_EQ(refused.target, RemoteTarget{TargetOff{"link_invalid"}});
  ASSERT_TRUE(refused.store);
  EXPECT_EQ(remote_report_json(*refused.store), R"({"state":"off","reason":"link_invalid","pid":4242})");
  EXPECT_EQ(p.state.rejected, kT1);
  // Off and Retry leave it alone; the same tunnel stays off.
  p.pass(TargetOff{"off"});
  p.pass(TargetRetry{});
  EXPECT_EQ(p.state.rejected, kT1);
  auto still = p.pass(kT1);
  EXPECT_FALSE(still.start);
  EXPECT_EQ(still.target, RemoteTarget{TargetOff{"link_invalid"}});
  // Another tunnel clears it.
  auto other = p.pass(kT2);
  EXPECT_EQ(other.start, kT2);
  EXPECT_FALSE(p.state.rejected);
}

TEST(RemoteReport, StoredFileAndLine) {
  test::TempHome home;
  const RemoteStatusReport reports[] = {
      build_remote_report(TargetOff{"off"}, false, kPid),
      build_remote_report(TargetRetry{}, false, kPid),
      build_remote_report(TargetTunnel{"u", "t", "h.example"}, true, kPid),
      build_remote_report(TargetTunnel{"u", "t", "h.example"}, false, kPid),
      build_remote_report(TargetTunnel{"u", "t", "https://h.example//"}, true, kPid),
      build_remote_report(TargetTunnel{"u", "t", "http://h.example"}, true, kPid),
  };
  const std::pair<const char*, const char*> expected[] = {
      {R"({"state":"off","reason":"off","pid":4242})", "remote access off (off)\n"},
      {R"({"state":"retrying","pid":4242})", "remote access: waiting for the cloud, retrying\n"},
      {R"({"state":"on","hostname":"h.example","pid":4242})", "remote access on: https://h.example\n"},
      {R"({"state":"retrying","pid":4242})", "remote access: waiting for the cloud, retrying\n"},
      {R"({"state":"on","hostname":"h.example","pid":4242})", "remote access on: https://h.example\n"},
      {R"({"state":"on","hostname":"h.example","pid":4242})", "remote access on: https://h.example\n"},
  };
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    testing::internal::CaptureStdout();
    store_remote_report(reports[i]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected[i].second);
    EXPECT_EQ(test::file_text(home.data_dir() + "/remote-status.json"), expected[i].first);
    EXPECT_EQ(test::file_mode(home.data_dir() + "/remote-status.json") & 0777, 0600u);
    auto back = load_remote_status();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, reports[i].state);
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/remote-status.json.4242.tmp"));
}

TEST(RemoteReport, NoDataFolderOnlyTheLine) {
  test::TempHome home;
  { std::ofstream(home.data_dir()) << "a file"; }
  testing::internal::CaptureStdout();
  store_remote_report(build_remote_report(TargetOff{"not_linked"}, false, kPid));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "remote access off (not_linked)\n");
  EXPECT_EQ(test::file_text(home.data_dir()), "a file");
}

TEST(TunnelClaim, AnswerReading) {
  auto ok = read_tunnel_claim(R"({"hostname":"h.example","publicUrl":"https://h.example","token":"tt","extra":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->hostname, "h.example");
  EXPECT_EQ(ok->token, "tt");
  EXPECT_FALSE(ok->relayUrl);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"hostname":"h","token":"t"})", "No publicUrl in tunnel claim response"},
      {R"({"hostname":"h","publicUrl":"p","token":5})", "No token in tunnel claim response"},
      {R"({"publicUrl":"p","token":"t","hostname":null})", "No hostname in tunnel claim response"},
      {R"(["h"])", "No hostname in tunnel claim response"},
  };
  for (const auto& [body, error] : refused) {
    auto r = read_tunnel_claim(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), error);
  }
  auto bad = read_tunnel_claim("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid JSON from tunnel claim: ")) << bad.error();
}

TEST(TunnelClaim, RefusedText) {
  EXPECT_EQ(claim_refused_text(500, "oops"), "Tunnel claim refused (500 Internal Server Error): oops");
  EXPECT_EQ(claim_refused_text(599, ""), "Tunnel claim refused (599 <unknown status code>): ");
  EXPECT_EQ(claim_refused_text(401, "a\nb\x7f" "c\xc2\x85" "d\xff"),
            "Tunnel claim refused (401 Unauthorized): a b c d\xef\xbf\xbd");
  std::string long_body;
  for (int i = 0; i < 100; ++i) long_body += "line of text\n";
  const std::string text = claim_refused_text(500, long_body);
  const std::string prefix = "Tunnel claim refused (500 Internal Server Error): ";
  ASSERT_TRUE(text.starts_with(prefix));
  const std::string shown = text.substr(prefix.size());
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_TRUE(shown.ends_with("…"));
  EXPECT_EQ(shown.size(), 200u + std::string("…").size());
}

TEST(TunnelClaim, AnswerCarriedThrough) {
  test::TempHome home;
  auto ok = finish_tunnel_claim(
      "https://cloud.test",
      CloudReply{200, R"({"hostname":"h.example","publicUrl":"https://h.example","token":"tt"})"});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, (TargetTunnel{"https://cloud.test", "tt", "h.example"}));
  auto stored = load_tunnel_credentials();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "tt");
  EXPECT_EQ(stored->hostname, "h.example");

  auto refused = finish_tunnel_claim("https://cloud.test", CloudReply{500, "oops"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tunnel claim refused (500 Internal Server Error): oops");
  auto not_json = finish_tunnel_claim("https://cloud.test", CloudReply{201, "not json"});
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Invalid JSON from tunnel claim: "));
}

TEST(RemoteTarget, FromTheSwitchTheLinkAndTheStoredTunnel) {
  test::TempHome home;
  EXPECT_EQ(resolve_remote_target(), RemoteTarget{TargetOff{"off"}});
  test::put_file(home.data_dir() + "/config.json", R"({"remote":"true"})");
  EXPECT_EQ(resolve_remote_target(), RemoteTarget{TargetOff{"off"}}) << "only JSON true is on";
  test::put_file(home.data_dir() + "/config.json", R"({"remote":true})");
  EXPECT_EQ(resolve_remote_target(), RemoteTarget{TargetOff{"not_linked"}});
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://x","token":"link"})"));
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt"));
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
  auto link = load_cloud_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(resolve_remote_target(), RemoteTarget{(TargetTunnel{link->url, "tt", "h.example"})});
}

// The claim as the cloud sees it and every kind of answer, through the
// real request to a fake cloud.
TEST(TunnelClaim, AgainstTheCloud) {
  const std::string path = "/api/native/tunnel/claim";
  const std::string line = "remote access: could not get a relay tunnel yet (";
  const std::string good = R"({"hostname":"h.example","publicUrl":"https://h.example","token":"tt"})";
  const std::string relink_line =
      "cloud: the cloud no longer recognises this computer's link (401 on relay) \u2014 sign in again\n";
  struct Case {
    const char* name;
    test::FakeCloudAnswer answer;
    bool tunnel;
    std::string err;  // what standard error says, whole
    bool err_prefix = false;
    bool pending_relink = false;  // recorded before the claim
  };
  const Case cases[] = {
      {"granted", {.body = good}, true, ""},
      {"granted clears a relink", {.body = good}, true,
       "cloud: the cloud recognises this computer's link again\n", false, true},
      {"no publicUrl", {.body = R"({"hostname":"h.example","token":"tt"})"}, false,
       line + "No publicUrl in tunnel claim response)\n"},
      {"token a number", {.body = R"({"hostname":"h","publicUrl":"https://h","token":5})"}, false,
       line + "No token in tunnel claim response)\n"},
      {"not JSON", {.body = "not json"}, false, line + "Invalid JSON from tunnel claim: ", true},
      {"a refused body still clears a relink", {.status = 201, .body = "not json"}, false,
       "cloud: the cloud recognises this computer's link again\n" + line +
           "Invalid JSON from tunnel claim: ",
       true, true},
      {"server error", {.status = 500, .body = "oops", .content_type = "text/plain"}, false,
       line + "Tunnel claim refused (500 Internal Server Error): oops)\n"},
      {"unknown status", {.status = 599, .body = ""}, false,
       line + "Tunnel claim refused (599 <unknown status code>): )\n"},
      {"another computer's link", {.status = 401, .body = R"({"error":"machine_mismatch"})"}, false,
       relink_line + "cloud: this computer's link belongs to another computer (relay); sign in again\n" +
           line + "Tunnel claim refused (401 Unauthorized): {\"error\":\"machine_mismatch\"})\n"},
      {"token refused", {.status = 401, .body = R"({"error":"nope"})"}, false,
       relink_line + line + "Tunnel claim refused (401 Unauthorized): {\"error\":\"nope\"})\n"},
      {"too old", {.status = 426, .body = ""}, false,
       "cloud: this version is too old for the cloud (http_426); update Quarlo\n" + line +
           "Tunnel claim refused (426 Upgrade Required): )\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::FakeCloud cloud;
    test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", cloud.origin());
    test::put_file(home.data_dir() + "/config.json", R"({"remote":true})");
    ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://elsewhere.test","token":"link-tok"})"));
    if (c.pending_relink) {
      ASSERT_TRUE(write_secret(kRelinkSecret, R"({"since":"s","via":"relay"})"));
    }
    cloud.script("POST", path, {c.answer});

    testing::internal::CaptureStderr();
    const RemoteTarget target = resolve_remote_target();
    const std::string err = testing::internal::GetCapturedStderr();

    if (c.tunnel) {
      EXPECT_EQ(target, RemoteTarget{(TargetTunnel{cloud.origin(), "tt", "h.example"})});
      EXPECT_EQ(load_tunnel_credentials(), (TunnelCredentials{"tt", "h.example"}));
    } else {
      EXPECT_EQ(target, RemoteTarget{TargetRetry{}});
      EXPECT_FALSE(load_tunnel_credentials());
    }
    if (c.err_prefix) {
      EXPECT_TRUE(err.starts_with(c.err)) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), std::count(c.err.begin(), c.err.end(), '\n') +
                                                            (c.err_prefix ? 1 : 0));
    if (c.pending_relink) {
      EXPECT_FALSE(load_needs_relink());
    }

    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, path);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer link-tok");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].header("content-type"));
    if (auto hash = machine_hash()) {
      EXPECT_EQ(seen[0].header("x-machine-hash"), hash);
    }
  }
}

TEST(TunnelClaim, TheRecordsTheAnswersLeave) {
  test::TempHome home;
  test::FakeCloud cloud;
  test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", cloud.origin());
  test::put_file(home.data_dir() + "/config.json", R"({"remote":true})");
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"x","token":"link-tok"})"));
  cloud.script("POST", "/api/native/tunnel/claim",
               {{.status = 401, .body = R"({"error":"machine_mismatch"})"}, {.status = 426, .body = ""}});
  testing::internal::CaptureStderr();
  (void)resolve_remote_target();
  auto relink = load_needs_relink();
  ASSERT_TRUE(relink);
  EXPECT_EQ(relink->via, "relay");
  EXPECT_EQ(relink->reason, "machine_mismatch");
  (void)resolve_remote_target();
  (void)testing::internal::GetCapturedStderr();
  auto notice = load_account_notice();
  ASSERT_TRUE(notice.needsUpdate);
  EXPECT_EQ(notice.needsUpdate->via, "http_426");

  // The 1,000-character body: one line, its body part cut to 200 and "…".
  std::string body;
  while (body.size() < 1000) body += "abc\ndef\n";
  body.resize(1000);
  cloud.script("POST", "/api/native/tunnel/claim", {{.status = 500, .body = body}});
  testing::internal::CaptureStderr();
  (void)resolve_remote_target();
  const std::string err = testing::internal::GetCapturedStderr();
  std::string shown = body.substr(0, 200);
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  EXPECT_EQ(err, "remote access: could not get a relay tunnel yet (Tunnel claim refused (500 Internal "
                 "Server Error): " + shown + "\u2026)\n");

  // Nobody listening: libcurl's own words follow.
  std::uint16_t closed;
  {
    test::FakeCloud gone;
    closed = gone.port();
  }
  test::ScopedEnv to_closed("QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(closed));
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_remote_target(), RemoteTarget{TargetRetry{}});
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "remote access: could not get a relay tunnel yet (Tunnel claim request failed: "));
}

}  // namespace
}  // namespace quarlo

// ---- the supervisor task, with a scripted target and the fake hub ----

namespace quarlo {
namespace {

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    relay_tunnel_task_count = 0;
    relay_connection_count = 0;
  }
  ~SupervisorTest() override {
    stop_.send(true);
    if (handle_) {
      EXPECT_TRUE(handle_->wait_for(20s));
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void set_target(RemoteTarget t) {
    std::lock_guard lock(mu_);
    target_ = std::move(t);
  }
  std::size_t passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }

  // With a preview port source, the relay also takes plain-text frames, so
  // the fake hub can ask it things.
  void start(SupervisorOptions options, std::function<std::uint16_t()> preview_port = {},
             std::optional<TargetTunnel> rejected = std::nullopt) {
    SupervisorInputs in;
    in.rejected = std::move(rejected);
    const bool plaintext = static_cast<bool>(preview_port);
    in.preview_port = std::move(preview_port);
    in.options = options;
    in.pid = kPid;
    in.pool = &pool_;
    in.resolve = [this] {
      std::lock_guard lock(mu_);
      ++passes_;
      return target_;
    };
    in.relay_inputs = [plaintext](const TargetTunnel& t) {
      RelayTunnelInputs r;
      if (plaintext) r.hooks.refuse_plaintext = [] { return false; };
      r.url = t.url;
      r.token = t.token;
      r.settings.backoff_first = 50ms;
      r.settings.backoff_floor = 20ms;
      r.settings.backoff_cap = 100ms;
      return r;
    };
    handle_.emplace(remote_access_supervisor(std::move(in), stop_.subscribe(), io_));
  }

  std::string status_file() const { return test::file_text(home_.data_dir() + "/remote-status.json"); }

  test::TempHome home_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  // Ends before the event loop does: a job still running lets go of the
  // loop's executor first.
  BlockingPool pool_;
  std::pair<ReachSender, ReachReceiver> channel_ = reach_channel();
  ReachSender& stop_ = channel_.first;
  mutable std::mutex mu_;
  RemoteTarget target_ = TargetOff{"off"};
  std::size_t passes_ = 0;
  std::optional<SupervisorHandle> handle_;
};

SupervisorOptions quick_options() {
  SupervisorOptions o;
  o.poll = 50ms;
  o.first_retry = 50ms;
  o.max_retry = 400ms;
  o.stop_grace = 300ms;
  return o;
}

TEST_F(SupervisorTest, OffIsReportedOnceThenTunnelOnAndAnotherTunnelReplacesIt) {
  test::FakeRelayHub hub;
  testing::internal::CaptureStdout();
  start(quick_options());
  ASSERT_TRUE(test::wait_until([&] { return passes() >= 4; }));
  EXPECT_EQ(status_file(), R"({"state":"off","reason":"off","pid":4242})");

  set_target(TargetTunnel{hub.base_url(), "tt", "h.example"});
  auto c0 = hub.connection(0);
  ASSERT_TRUE(c0);
  ASSERT_EQ(c0->next_message(), R"({"caps":["stream"],"type":"hello"})");
  EXPECT_EQ(hub.upgrades().at(0).header("authorization"), "Bearer tt");
  c0->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(test::wait_until([&] { return status_file().find("\"on\"") != std::string::npos; }));
  EXPECT_EQ(status_file(), R"({"state":"on","hostname":"h.example","pid":4242})");

  // New credentials: the old connection ends and a new one opens. (Which
  // of the two the hub's loop notices first is not the client's to order.)
  set_target(TargetTunnel{hub.base_url(), "tt2", "h2.example"});
  auto c1 = hub.connection(1);
  ASSERT_TRUE(c1);
  ASSERT_TRUE(c0->wait_ended(20s));
  EXPECT_EQ(hub.upgrades().at(1).header("authorization"), "Bearer tt2");
  ASSERT_EQ(c1->next_message(), R"({"caps":["stream"],"type":"hello"})");
  c1->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(test::wait_until([&] { return status_file().find("h2.example") != std::string::npos; }));

  // Stop while on: the relay goes, then "off".
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  EXPECT_TRUE(c1->wait_ended(20s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "remote access off (off)\n"
            "remote access: waiting for the cloud, retrying\n"
            "remote access on: https://h.example\n"
            "remote access: waiting for the cloud, retrying\n"
            "remote access on: https://h2.example\n"
            "remote access off (off)\n");
  EXPECT_EQ(status_file(), R"({"state":"off","reason":"off","pid":4242})");
  EXPECT_TRUE(test::wait_until([] { return relay_tunnel_task_count.load() == 0; }));
}

TEST_F(SupervisorTest, ThePreviewProxyIsReachedThroughTheRelayItStarts) {
  test::FakeRelayHub hub;
  test::ScriptedHttpServer proxy([](const test::ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(200, {{"Content-Type", "text/plain"}}, "from the preview"));
  });
  std::atomic<std::uint16_t> preview{0};
  set_target(TargetTunnel{hub.base_url(), "tt", "h.example"});
  start(quick_options(), [&] { return preview.load(); });
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->next_message());
  c->send_text(R"({"type":"ready"})");

  // Read at each request: none running, then the proxy's port.
  c->send_text(R"({"type":"http_req","reqId":"a","method":"GET","url":"/","surface":"preview"})");
  auto before = c->next_message();
  ASSERT_TRUE(before);
  EXPECT_NE(before->find("preview: not started"), std::string::npos) << *before;
  preview = proxy.port();
  c->send_text(R"({"type":"http_req","reqId":"b","method":"GET","url":"/app.js","surface":"preview"})");
  auto after = c->next_message();
  ASSERT_TRUE(after);
  const auto answer = json::parse_strict(*after);
  ASSERT_TRUE(answer) << *after;
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["body"], "from the preview");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "/app.js");
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
}

TEST_F(SupervisorTest, ARefusedLinkIsOffUntilTheTunnelChanges) {
  test::FakeRelayHub hub;
  set_target(TargetTunnel{hub.base_url(), "tt", "h.example"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  start(quick_options());
  auto c0 = hub.connection(0);
  ASSERT_TRUE(c0);
  ASSERT_TRUE(c0->next_message());
  c0->close(4401);
  ASSERT_TRUE(test::wait_until([&] { return status_file().find("link_invalid") != std::string::npos; }));
  const std::size_t seen = passes();
  ASSERT_TRUE(test::wait_until([&] { return passes() >= seen + 3; }));
  EXPECT_EQ(hub.accepted(), 1u) << "the refused tunnel was started again";
  set_target(TargetTunnel{hub.base_url(), "new", "h2.example"});
  EXPECT_TRUE(hub.connection(1));
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  (void)testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("remote access off (link_invalid)\n"), std::string::npos) << out;
}

TEST_F(SupervisorTest, ANudgeRunsAPassWithoutWaitingForThePoll) {
  SupervisorOptions slow = quick_options();
  slow.poll = std::chrono::hours(1);
  testing::internal::CaptureStdout();
  start(slow);
  ASSERT_TRUE(test::wait_until([&] { return passes() == 1 && !status_file().empty(); }));
  for (std::size_t want = 2; want <= 3; ++want) {
    handle_->nudge();
    EXPECT_TRUE(test::wait_until([&] { return passes() >= want; })) << "pass " << want;
  }
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(passes(), 3u);
}

TEST_F(SupervisorTest, ARefusedTunnelStaysRefusedInTheNextSupervisor) {
  test::FakeRelayHub hub;
  const TargetTunnel tunnel{hub.base_url(), "tt", "h.example"};
  set_target(tunnel);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  start(quick_options());
  EXPECT_FALSE(handle_->rejected());
  auto c0 = hub.connection(0);
  ASSERT_TRUE(c0);
  ASSERT_TRUE(c0->next_message());
  c0->close(4401);
  ASSERT_TRUE(test::wait_until([&] { return handle_->rejected() == tunnel; }));
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));

  stop_.send(false);
  const std::size_t seen = passes();
  start(quick_options(), {}, handle_->rejected());
  ASSERT_TRUE(test::wait_until([&] { return passes() >= seen + 3; }));
  EXPECT_EQ(status_file(), R"({"state":"off","reason":"link_invalid","pid":4242})");
  EXPECT_EQ(hub.accepted(), 1u) << "the refused tunnel was started again";
  EXPECT_EQ(handle_->rejected(), tunnel);
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  (void)testing::internal::GetCapturedStderr();
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, ARelayThatIgnoresItsStopIsCancelledAfterTheGrace) {
  test::FakeRelayHub::Options hold;
  hold.hold_upgrade = true;
  test::FakeRelayHub hub(hold);
  set_target(TargetTunnel{hub.base_url(), "tt", "h.example"});
  testing::internal::CaptureStdout();
  start(quick_options());
  ASSERT_TRUE(test::wait_until([&] { return hub.upgrades().size() == 1; }));
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  EXPECT_TRUE(test::wait_until([&] { return hub.held_dropped() == 1; }));
  EXPECT_EQ(relay_tunnel_task_count.load(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.ends_with("remote access off (off)\n")) << out;
}

}  // namespace
}  // namespace quarlo
