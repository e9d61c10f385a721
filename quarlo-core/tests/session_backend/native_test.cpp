// The daemon's side of the session hosts: the listing over the run
// directories (stale sockets, folders that are not ours, hosts under the
// wrong name), the questions about one session, meta changes and the input
// activity of clients, against real `quarlo session-host` processes where a
// real host can show it and a scripted host where exact frames matter.
#include "session_backend/native.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "foundation/home.h"
#include "lib/files.h"
#include "session_host/dir_watch.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using test::FakeHost;
using test::RunningHost;

std::optional<std::string> no_fs_type(const std::string&) { return std::nullopt; }

class NativeBackendTest : public ::testing::Test {
 protected:
  // The run directory the hosts of this HOME use (made private when missing).
  std::string run_dir(std::string_view id = "x") {
    auto env = run_dir_env();
    auto dir = prepare_run_dir(*env, id, no_fs_type);
    EXPECT_TRUE(dir.ok());
    return dir ? *dir : std::string();
  }
  std::string log_text() { return test::file_text(home_.data_dir() + "/logs/session-host.log"); }

  test::TempHome home_;
};

std::vector<std::string> ids_of(const NativeSessionList& l) {
  std::vector<std::string> out;
  for (const auto& s : l.sessions) out.push_back(s.id);
  return out;
}

// A socket file nothing accepts on: connecting to it is refused.
void make_dead_socket(const std::string& path) { (void)test::bind_unix_socket(path); }

TEST_F(NativeBackendTest, ListsHostsStartedByHandSortedWithTheirMeta) {
  RunningHost b({.id = "b2"});
  RunningHost a({.id = "a1", .extra = {"--agent", "claude"}});
  RunningHost c({.id = "C3"});
  ASSERT_TRUE(set_session_meta("b2", {MetaUpdate::Name{"build"}}).ok());
  ASSERT_TRUE(set_session_meta("b2", {MetaUpdate::Root{"/src"}}).ok());
  ASSERT_TRUE(set_session_meta("b2", {MetaUpdate::Restored{}}).ok());

  auto list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreachable, 0u);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"C3", "a1", "b2"}));  // byte order
  // A host names the folder it started in as its root.
  EXPECT_EQ(list->sessions[1], (NativeSession{"a1", "claude", a.cwd(), std::nullopt, false}));
  EXPECT_EQ(list->sessions[2], (NativeSession{"b2", std::nullopt, "/src", "build", true}));

  EXPECT_EQ(live_session_ids(), (std::vector<std::string>{"C3", "a1", "b2"}));
  EXPECT_EQ(live_session_agent("a1"), "claude");
  EXPECT_EQ(live_session_agent("b2"), std::nullopt);
  EXPECT_EQ(list_native_sessions_or_empty().size(), 3u);
}

TEST_F(NativeBackendTest, ASessionsAgentIsAskedOfItsOwnHostOnly) {
  RunningHost a({.id = "a1", .extra = {"--agent", "claude"}});
  // Another session whose host never answers: asking every host would wait
  // on it (and count it unreachable) before answering for a1.
  FakeHost silent(session_socket_path(run_dir(), "slow"), "slow");
  silent.go_silent();
  FakeHost ended(session_socket_path(run_dir(), "ended"), "ended");
  auto w = ended.welcome();
  w.meta["agent"] = "claude";
  w.meta["exited"] = json::Json{{"code", 0}, {"signal", nullptr}};
  ended.set_welcome(w);

  EXPECT_EQ(live_session_agent("a1"), "claude");
  EXPECT_EQ(silent.accepted(), 0);
  // A session that has ended has no live agent; one never started neither.
  EXPECT_EQ(live_session_agent("ended"), std::nullopt);
  EXPECT_EQ(live_session_agent("none"), std::nullopt);
  EXPECT_EQ(live_session_agent("../a1"), std::nullopt);
}

TEST_F(NativeBackendTest, NoRunDirectoryIsAnEmptyListAndNoHomeNone) {
  auto list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->sessions.empty());
  EXPECT_EQ(list->unreachable, 0u);
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(list_native_sessions());
  EXPECT_FALSE(live_session_ids());
  EXPECT_TRUE(list_native_sessions_or_empty().empty());
}

TEST_F(NativeBackendTest, StaleSocketIsReapedWithItsLogLine) {
  RunningHost live({.id = "live"});
  const std::string dead = session_socket_path(run_dir(), "dead");
  make_dead_socket(dead);
  // A refusing socket whose lock a process still holds is not proven dead.
  const std::string held = session_socket_path(run_dir(), "held");
  make_dead_socket(held);
  test::put_file(held + ".lock", "");
  UniqueFd lock(::open((held + ".lock").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  auto list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"live"}));
  EXPECT_EQ(list->unreachable, 1u);  // only the held one
  EXPECT_NE(::access(dead.c_str(), F_OK), 0);
  EXPECT_EQ(::access(held.c_str(), F_OK), 0);

  const std::string line = " host_lost key=" + session_key("dead") + " abnormal=1\n";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("key=" + session_key("held")), std::string::npos);
  EXPECT_FALSE(live_session_ids());  // incomplete while a host does not answer

  // Once the lock is free the next listing reaps it, lock file included.
  lock.reset();
  list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreachable, 0u);
  EXPECT_NE(::access(held.c_str(), F_OK), 0);
  EXPECT_NE(::access((held + ".lock").c_str(), F_OK), 0);
}

TEST_F(NativeBackendTest, FoldersAndFilesThatAreNotOursArePassedOver) {
  RunningHost live({.id = "live"});
  // A regular file named like a socket.
  test::put_file(session_socket_path(run_dir(), "plain"), "");
  // A second run directory (under TMPDIR) whose socket folder is not private:
  // its refusing socket is neither reaped nor counted.
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string other = path_join(tmp.path(), "quarlo-" + home_hash(home_.path()));
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((other + "/h").c_str(), 0755), 0);
  const std::string stray = session_socket_path(other, "stray");
  make_dead_socket(stray);

  auto list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"live"}));
  EXPECT_EQ(list->unreachable, 0u);
  EXPECT_EQ(::access(stray.c_str(), F_OK), 0);
  EXPECT_EQ(::access(session_socket_path(run_dir(), "plain").c_str(), F_OK), 0);
}

TEST_F(NativeBackendTest, HostsUnderAnotherNameExitedOrListedTwiceAreLeftOut) {
  // Answers with an id whose key is not the socket's name.
  FakeHost impostor(session_socket_path(run_dir(), "mask"), "someone-else");
  // Its program has ended; only the host lingers.
  FakeHost ended(session_socket_path(run_dir(), "ended"), "ended");
  auto w = ended.welcome();
  w.meta["exited"] = json::Json{{"code", 0}, {"signal", nullptr}};
  ended.set_welcome(w);
  // The same id in the first run directory and in a later one.
  FakeHost first(session_socket_path(run_dir(), "twice"), "twice");
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string later = path_join(tmp.path(), "quarlo-" + home_hash(home_.path()));
  ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((later + "/h").c_str(), 0700), 0);
  FakeHost second(session_socket_path(later, "twice"), "twice");
  auto w2 = second.welcome();
  w2.meta["name"] = "from the later folder";
  second.set_welcome(w2);

  auto list = list_native_sessions();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unreachable, 0u);
  ASSERT_EQ(ids_of(*list), (std::vector<std::string>{"twice"}));
  EXPECT_EQ(list->sessions[0].name, std::nullopt);

  // Not alive, yet its Welcome can still be had.
  EXPECT_EQ(session_alive("ended").value_or(true), false);
  auto ew = fetch_welcome("ended");
  ASSERT_TRUE(ew);
  EXPECT_EQ(ew->meta.count("exited"), 1u);
}

TEST_F(NativeBackendTest, RunDirsToScanNameEachFolderOnce) {
  auto env = run_dir_env();
  ASSERT_TRUE(env);
  auto cands = run_dir_candidates(*env);
  test::put_file(home_.data_dir() + "/run.json",
                 R"({"dir":")" + home_.data_dir() + "//run/" + R"("})");
  auto dirs = run_dirs_to_scan(*env);
  EXPECT_EQ(dirs.size(), cands.size());
  EXPECT_EQ(dirs[0], home_.data_dir() + "//run/");  // as run.json names it

  test::put_file(home_.data_dir() + "/run.json", R"({"dir":"/srv/elsewhere"})");
  dirs = run_dirs_to_scan(*env);
  ASSERT_EQ(dirs.size(), cands.size() + 1);
  EXPECT_EQ(dirs[0], "/srv/elsewhere");
}

TEST_F(NativeBackendTest, AliveAnswersForLiveGoneStaleAndBadIds) {
  RunningHost live({.id = "live"});
  EXPECT_EQ(session_alive("live").value_or(false), true);
  EXPECT_EQ(session_alive("nobody").value_or(true), false);

  const std::string dead = session_socket_path(run_dir(), "dead");
  make_dead_socket(dead);
  EXPECT_EQ(session_alive("dead").value_or(true), false);
  EXPECT_NE(::access(dead.c_str(), F_OK), 0);  // reaped on the way

  for (const std::string& bad : std::vector<std::string>{"", "a/b", std::string(65, 'a')}) {
    auto r = session_alive(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "unsafe session id: " + bad);
  }
  EXPECT_TRUE(session_alive(std::string(64, 'a')).ok());
}

TEST_F(NativeBackendTest, WelcomeQuestionsOfARealHost) {
  RunningHost h({.id = "w1", .extra = {"--cols", "100", "--rows", "30"}});
  // The program's pid: a child of the host that leads its own session (the
  // host may run short-lived helpers of its own, so no "first child" guess).
  auto child = session_child_pid("w1");
  ASSERT_TRUE(child);
  std::string stat = test::file_text("/proc/" + std::to_string(*child) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  EXPECT_EQ(ppid, h.pid());
  EXPECT_EQ(::getsid(static_cast<pid_t>(*child)), static_cast<pid_t>(*child));
  EXPECT_EQ(session_size("w1"), (protocol::Size{100, 30}));
  EXPECT_EQ(session_root("w1"), h.cwd());
  EXPECT_EQ(session_roots("w1"), (std::vector<std::string>{h.cwd()}));
  ASSERT_TRUE(set_session_meta("w1", {MetaUpdate::Root{"/r"}}).ok());
  EXPECT_EQ(session_root("w1"), "/r");
  EXPECT_EQ(session_roots("w1"), (std::vector<std::string>{"/r"}));
  ASSERT_TRUE(set_session_meta("w1", {MetaUpdate::Roots{{"/r", "/s"}}}).ok());
  EXPECT_EQ(session_roots("w1"), (std::vector<std::string>{"/r", "/s"}));
  EXPECT_EQ(session_child_pid("no-such"), std::nullopt);
  EXPECT_EQ(session_size("a/b"), std::nullopt);
}

TEST_F(NativeBackendTest, RootsAndDevicePinFromMeta) {
  struct Case {
    const char* what;
    json::Json meta;
    std::optional<std::vector<std::string>> roots;
    DevicePin pin;
  };
  const std::vector<Case> cases = {
      {"empty roots win over root", {{"roots", json::Json::array()}, {"root", "/x"}},
       std::vector<std::string>{}, std::nullopt},
      {"root alone", {{"root", "/x"}}, std::vector<std::string>{"/x"}, std::nullopt},
      {"non-strings skipped", {{"roots", {"/a", 3, "/b"}}, {"devices", {"d1", 7, "d2"}}},
       std::vector<std::string>{"/a", "/b"}, std::vector<std::string>{"d1", "d2"}},
      {"deny beats devices", {{"devices", {"d1"}}, {"devicesDeny", true}}, std::nullopt,
       std::vector<std::string>{}},
      {"deny null", {{"devicesDeny", nullptr}}, std::nullopt, std::nullopt},
      {"devices not an array", {{"devices", "d1"}}, std::nullopt, std::nullopt},
  };
  const std::string sock = session_socket_path(run_dir(), "m1");
  for (const auto& c : cases) {
    FakeHost host(sock, "m1");
    auto w = host.welcome();
    for (auto& [k, v] : c.meta.items()) w.meta[k] = v;
    host.set_welcome(w);
    EXPECT_EQ(session_roots("m1"), c.roots) << c.what;
    auto pin = session_device_pin("m1");
    ASSERT_TRUE(pin.ok()) << c.what;
    EXPECT_EQ(*pin, c.pin) << c.what;
  }
}

TEST_F(NativeBackendTest, DevicePinOfARealHostAndItsChanges) {
  RunningHost h({.id = "p1", .extra = {"--devices", R"(["d1"])"}});
  EXPECT_EQ(session_device_pin("p1").value(), DevicePin(std::vector<std::string>{"d1"}));
  ASSERT_TRUE(set_session_meta("p1", {MetaUpdate::DevicesDeny{true}}).ok());
  EXPECT_EQ(session_device_pin("p1").value(), DevicePin(std::vector<std::string>{}));
  ASSERT_TRUE(set_session_meta("p1", {MetaUpdate::DevicesDeny{false}}).ok());
  EXPECT_EQ(session_device_pin("p1").value(), DevicePin(std::vector<std::string>{"d1"}));
  ASSERT_TRUE(set_session_meta("p1", {MetaUpdate::Devices{{"d2", "d3"}}}).ok());
  EXPECT_EQ(session_device_pin("p1").value(), DevicePin(std::vector<std::string>{"d2", "d3"}));

  // No host: every device; a bad id: refused before anything is touched.
  EXPECT_EQ(session_device_pin("gone").value(), DevicePin{});
  EXPECT_EQ(session_device_pin("a b").error().text(), "unsafe session id: a b");
}

TEST_F(NativeBackendTest, DevicePinOfAHostThatRefusesWhileLocked) {
  const std::string sock = session_socket_path(run_dir(), "stuck");
  make_dead_socket(sock);
  test::put_file(sock + ".lock", "");
  UniqueFd lock(::open((sock + ".lock").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto pin = session_device_pin("stuck");
  ASSERT_FALSE(pin.ok());
  EXPECT_EQ(pin.error().text(),
            "the session engine refused (None): session host refused and is not proven dead");
  // Without the lock it is proven dead: reaped, and every device is admitted.
  lock.reset();
  EXPECT_EQ(session_device_pin("stuck").value(), DevicePin{});
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
}

TEST_F(NativeBackendTest, MetaSetFramesAndTheirRefusal) {
  FakeHost host(session_socket_path(run_dir(), "f1"), "f1");
  {
    std::lock_guard lk(device_pin_cache().mu);
    device_pin_cache().entries["f1"] = CachedPin{};
  }
  ASSERT_TRUE(set_session_meta("f1", {MetaUpdate::DevicesDeny{false}}).ok());
  EXPECT_EQ(device_pin_cache().entries.count("f1"), 0u);
  host.on(FrameType::kMetaSet, [](const protocol::HostFrame&) {
    return FakeHost::error_reply("invalid_meta", "no", false);
  });
  auto refused = set_session_meta("f1", {MetaUpdate::Name{"x"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the session engine refused (None): invalid_meta");

  std::vector<std::string> bodies;
  for (const auto& r : host.received())
    if (r.frame.type == FrameType::kMetaSet) bodies.push_back(r.frame.payload);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"key":"devicesDeny","value":null})",
                                              R"({"key":"name","value":"x"})"}));
  ASSERT_TRUE(host.wait_closed(2));
  // One connection per change; the two may overlap in the host's log.
  std::vector<std::vector<FrameType>> per_connection(2);
  for (const auto& r : host.received()) {
    ASSERT_LT(r.connection, 2);
    per_connection[r.connection].push_back(r.frame.type);
  }
  const std::vector<FrameType> one = {FrameType::kHello, FrameType::kMetaSet, FrameType::kPing,
                                      FrameType::kBye};
  EXPECT_EQ(per_connection, (std::vector<std::vector<FrameType>>{one, one}));

  auto missing = set_session_meta("nobody", {MetaUpdate::Restored{}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "the session engine refused (None): can't find session: nobody");
}

TEST_F(NativeBackendTest, CaptureOfARealHostAndARefusedCapture) {
  RunningHost h({.id = "cap", .command = "printf 'hello-capture\\n'; exec sleep 600"});
  ASSERT_TRUE(test::wait_screen_contains(h.socket_path(), "hello-capture"));
  auto text = capture_session_text("cap");
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_NE(text->find("hello-capture"), std::string::npos);

  FakeHost busy(session_socket_path(run_dir(), "busy"), "busy");
  busy.on(FrameType::kCapture, [](const protocol::HostFrame&) {
    return FakeHost::error_reply("busy", "later", false);
  });
  auto r = capture_session_text("busy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the session engine refused (None): busy");
  ASSERT_TRUE(busy.wait_closed(1));
  // A failed request ends without a Bye.
  EXPECT_EQ(busy.received_types(),
            (std::vector<FrameType>{FrameType::kHello, FrameType::kCapture}));
}

TEST_F(NativeBackendTest, ForegroundJobAndBracketedPaste) {
  RunningHost h({.id = "fg", .command = "printf '\\033[?2004hpaste-on\\n'; exec sleep 600"});
  ASSERT_TRUE(test::wait_screen_contains(h.socket_path(), "paste-on"));
  auto job = session_foreground("fg");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->pgid, static_cast<std::uint32_t>(::getpgid(h.child_pid())));
  EXPECT_EQ(job->paste, BracketedPaste::kOn);
  EXPECT_FALSE(session_foreground("nobody"));
  EXPECT_FALSE(session_foreground("a/b"));

  FakeHost ended(session_socket_path(run_dir(), "dead-fg"), "dead-fg");
  ended.on(FrameType::kInfo, [](const protocol::HostFrame&) {
    protocol::InfoReply info;
    info.id = "dead-fg";
    info.alive = false;
    return FakeHost::Reply{{protocol::encode_record_frame(FrameType::kInfoReply, info)}};
  });
  EXPECT_FALSE(session_foreground("dead-fg"));
}

TEST_F(NativeBackendTest, InputActivityIsReportedInMilliseconds) {
  RunningHost h({.id = "act"});
  EXPECT_EQ(local_client_activity("act"), InputActivity{});
  EXPECT_EQ(latest_other_input("act"), InputActivity{});

  const std::uint64_t before = unix_ms_now();
  auto desk = test::HostTestClient::connect(h.socket_path());
  auto hello = test::make_hello(ClientRole::kInteractive, ClientKind::kDesktop);
  hello.pid = 1;  // another process than this one
  desk.hello(hello);
  desk.send(FrameType::kInput, "x");
  desk.round_trip();
  const std::uint64_t after = unix_ms_now();

  auto local = local_client_activity("act");
  EXPECT_TRUE(local.found);
  // Whole seconds from the wire, in milliseconds.
  EXPECT_GE(local.latest_ms, before / 1000 * 1000);
  EXPECT_LE(local.latest_ms, after);
  EXPECT_EQ(local.latest_ms % 1000, 0u);
  EXPECT_EQ(latest_other_input("act"), local);
  EXPECT_EQ(latest_other_input("act", pid_t{1}), InputActivity{});
  EXPECT_EQ(local_client_activity("nobody"), InputActivity{});
}

TEST_F(NativeBackendTest, ActivityLooksOnlyAtDesktopAndTerminalClients) {
  FakeHost host(session_socket_path(run_dir(), "k1"), "k1");
  const auto self = static_cast<std::uint32_t>(::getpid());
  host.on(FrameType::kClients, [self](const protocol::HostFrame&) {
    std::vector<protocol::ClientEntry> entries = {
        {ClientKind::kPhone, ClientRole::kInteractive, 50, 1'700'000'900, false},
        {ClientKind::kNative, ClientRole::kInteractive, 51, 1'700'000'100, false},
        {ClientKind::kDesktop, ClientRole::kInteractive, 52, 0, false},
        {ClientKind::kDaemon, ClientRole::kInteractive, self, 1'700'000'999, false},
    };
    return FakeHost::Reply{{protocol::encode_record_frame(FrameType::kClientList, entries)}};
  });
  EXPECT_EQ(local_client_activity("k1"), (InputActivity{true, 1'700'000'100'000}));
  EXPECT_EQ(latest_other_input("k1"), (InputActivity{true, 1'700'000'900'000}));
  EXPECT_EQ(latest_other_input("k1", pid_t{50}), (InputActivity{true, 1'700'000'100'000}));
}

TEST_F(NativeBackendTest, WatchRunDirsRegistersTheSocketFolders) {
  RunningHost h({.id = "wd"});
  watch_run_dirs();
  auto watched = dir_watcher().watched();
  const std::string h_dir = path_join(run_dir(), "h");
  EXPECT_NE(std::find(watched.begin(), watched.end(), h_dir), watched.end());
}

TEST(DirListing, WalksEveryEntryButDots) {
  test::TempDir dir;
  test::put_file(dir.file("a"), "");
  test::put_file(dir.file("b"), "");
  auto listing = DirListing::open(dir.path());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  while (auto n = next_dir_entry(*listing)) names.push_back(*n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(DirListing::open(dir.file("missing")));
}

}  // namespace
}  // namespace quarlo
