// Port discovery for web previews: the pure rules as tables (the /proc rows,
// address kinds, merging, folders, ownership, what a probe's answer is),
// then GET /preview/ports through the daemon's route table in this process
// against listeners of other processes on loopback (so the daemon's own
// process is not what is listed) and a real session host. The refresh and
// cache rules run inside a network namespace of the test's own, where no
// other listener can get in the way.
#include "preview/preview_ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <future>
#include <thread>

#include "auth/device_store.h"
#include "lib/json_record.h"
#include "live/hub.h"
#include "platform/listening_ports.h"
#include "preview/preview_state.h"
#include "session_backend/native.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/host_harness.h"
#include "support/net_namespace.h"
#include "support/preview_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

// ---- the pure rules ----

TEST(PreviewPortsRules, ProcNetRowsAndAddressKinds) {
  auto row = [](const std::string& local, bool v6, const std::string& state = "0A") {
    return "   0: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0";
  };
  struct Case {
    std::string local;
    bool v6;
    std::optional<ListenAddressKind> kind;
  };
  const std::vector<Case> cases = {
      {"0100007F:1F90", false, ListenAddressKind::kIpv4Loopback},
      {"00000000:1F90", false, ListenAddressKind::kIpv4Any},
      {"00000000000000000000000000000000:1F90", true, ListenAddressKind::kIpv6Any},
      {"00000000000000000000000001000000:1F90", true, ListenAddressKind::kIpv6Loopback},
      {"0000000000000000FFFF00000100007F:1F90", true, ListenAddressKind::kIpv4Loopback},
      {"0501A8C0:1F90", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_proc_net_tcp_line(row(c.local, c.v6), c.v6);
    ASSERT_TRUE(s) << c.local;
    EXPECT_EQ(s->port, 8080);
    EXPECT_EQ(s->uid, 1000u);
    EXPECT_EQ(s->inode, 4242u);
    std::array<std::uint8_t, 4> v4{};
    std::copy_n(s->address.begin(), 4, v4.begin());
    const PeerAddress a = s->v6 ? PeerAddress::v6(s->address) : PeerAddress::v4(v4);
    EXPECT_EQ(classify_listen_address(a), c.kind) << c.local << " = " << a.to_string();
  }
  EXPECT_EQ(parse_proc_net_tcp_line(row("0100007F:1F90", false, "01"), false), std::nullopt)
      << "an established connection is no listener";
  EXPECT_EQ(parse_proc_net_tcp_line("  sl  local_address rem_address   st tx_queue", false), std::nullopt);
  EXPECT_EQ(parse_proc_net_tcp_line(row("0100007F", false), false), std::nullopt);
  EXPECT_EQ(classify_listen_address(*PeerAddress::parse("127.0.0.2")), ListenAddressKind::kIpv4Loopback);
  EXPECT_EQ(classify_listen_address(*PeerAddress::parse("::2")), std::nullopt);
}

TEST(PreviewPortsRules, RecordsMergeByPort) {
  const std::vector<PortRecord> records = {
      {std::nullopt, std::nullopt, std::nullopt, 9000, ListenAddressKind::kIpv6Loopback},
      {std::string("node"), 42u, 1000u, 3000, ListenAddressKind::kIpv4Any},
      {std::string("other"), 43u, 1001u, 3000, ListenAddressKind::kIpv6Loopback},
      {std::nullopt, std::nullopt, std::nullopt, 9000, ListenAddressKind::kIpv6Any},
  };
  const auto rows = merge_port_records(records);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ListeningPort{std::string("node"), 42u, 1000u, 3000, false, true}));
  EXPECT_EQ(rows[1], (ListeningPort{std::nullopt, std::nullopt, std::nullopt, 9000, false, false}));
  const auto loopback = merge_port_records(
      {{std::nullopt, 7u, std::nullopt, 5, ListenAddressKind::kIpv6Loopback},
       {std::string("late"), 8u, 9u, 5, ListenAddressKind::kIpv4Loopback}});
  EXPECT_EQ(loopback[0], (ListeningPort{std::string("late"), 7u, 9u, 5, true, true}));
}

TEST(PreviewPortsRules, FolderTestAndOwnership) {
  EXPECT_TRUE(folder_in("/a/b", {"/a/b/"}));
  EXPECT_TRUE(folder_in("/a/b/c", {"/a/b/"}));
  EXPECT_FALSE(folder_in("/a/bc", {"/a/b/"}));
  EXPECT_FALSE(folder_in("/a", {"/"}));
  EXPECT_FALSE(folder_in("/a", {"", "//"}));
  EXPECT_TRUE(folder_in("/x", {"/y", "/x"}));

  const std::unordered_map<std::uint32_t, std::uint32_t> parents = {
      {10, 1}, {20, 10}, {30, 20}, {40, 41}, {41, 40}, {50, 50}};
  EXPECT_TRUE(owned_by_session(parents, 10u, 10u)) << "the child itself";
  EXPECT_TRUE(owned_by_session(parents, 10u, 30u)) << "a grandchild";
  EXPECT_FALSE(owned_by_session(parents, 10u, 40u)) << "a cycle ends after 64 steps";
  EXPECT_FALSE(owned_by_session(parents, 10u, 99u)) << "no parent known";
  EXPECT_FALSE(owned_by_session(parents, 10u, 50u)) << "its own parent";
  EXPECT_TRUE(owned_by_session(parents, 1u, 10u)) << "a parent of 1 ends the walk, matching";
  EXPECT_FALSE(owned_by_session(parents, std::nullopt, 10u));
  EXPECT_FALSE(owned_by_session(parents, 10u, std::nullopt));
  EXPECT_TRUE(owned_by_session({}, 10u, 10u));
  EXPECT_FALSE(owned_by_session({}, 10u, 20u));
  // A chain longer than 64 steps.
  std::unordered_map<std::uint32_t, std::uint32_t> chain;
  for (std::uint32_t p = 100; p < 200; ++p) chain[p + 1] = p;
  EXPECT_TRUE(owned_by_session(chain, 137u, 200u)) << "63 steps up";
  EXPECT_FALSE(owned_by_session(chain, 136u, 200u)) << "64 steps up is too far";
}

TEST(PreviewPortsRules, WhatAProbesAnswerIs) {
  struct Case {
    std::string bytes;
    ProbeResult want;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases = {
      {ok + "\r\n  <!DOCTYPE html><p>", {std::nullopt, true, PageKind::kHtml}},
      {ok + "\r\n[1]", {std::nullopt, true, PageKind::kJson}},
      {ok + "Content-Type: text/html; charset=utf-8\r\n\r\n", {std::nullopt, true, PageKind::kHtml}},
      {ok + "Content-Type: application/json\r\n\r\n", {std::nullopt, true, PageKind::kJson}},
      {ok + "\r\n", {std::nullopt, true, PageKind::kOther}},
      {"HTTP/1.1 204 No Content\r\n\r\n", {std::nullopt, true, PageKind::kOther}},
      {ok + "CONTENT-TYPE :  TEXT/HTML\r\n\r\nplain", {std::nullopt, true, PageKind::kHtml}},
      {ok + "\r\n<HTML><title>T</title>", {std::string("T"), true, PageKind::kHtml}},
      {"http/1.1 200 OK\r\n\r\n<html>", {}},
      {"HELLO", {}},
      {"", {}},
      {ok + "Content-Type: text/html\r\n\r\n<title>Dev\n  App &amp;lt;</title>",
       {std::string("Dev App &lt;"), true, PageKind::kHtml}},
      {ok + "Content-Type: text/html\r\n\r\n<title> \t\n </title>", {std::nullopt, true, PageKind::kHtml}},
      {ok + "Content-Type: text/html\r\n\r\n<TITLE id=x>a &lt;b&gt; &quot;c&quot; &#39;d&#39;</Title>",
       {std::string("a <b> \"c\" 'd'"), true, PageKind::kHtml}},
      {ok + "Content-Type: text/html\r\n\r\n<title>" + std::string(130, 'x') + "</title>",
       {std::string(120, 'x'), true, PageKind::kHtml}},
      {ok + "Content-Type: text/html\r\n\r\n<title>" + std::string(121, 'x') + "\xc3\xa9</title>",
       {std::string(120, 'x'), true, PageKind::kHtml}},
      // U+0085 is white space, \x01 a control character.
      {ok + "Content-Type: text/html\r\n\r\n<title>a\x01" "b\xc2\x85" "c</title>",
       {std::string("ab c"), true, PageKind::kHtml}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_probe_answer(c.bytes), c.want) << c.bytes.substr(0, 60);
}

TEST(PreviewPortsRules, EntriesScoreAndOrder) {
  PortSnapshot snap;
  auto row = [&](std::uint16_t port, std::optional<std::uint32_t> pid, ProbeResult probe,
                 std::optional<std::uint32_t> uid = 0u, bool loopback_only = true) {
    snap.rows.push_back({ListeningPort{std::string("cmd"), pid, uid, port, loopback_only, true}, probe});
  };
  const ProbeResult html{std::string("t"), true, PageKind::kHtml};
  const ProbeResult silent{};
  row(5432, 11u, silent);
  row(5433, 12u, {std::nullopt, true, PageKind::kOther});
  row(7100, 13u, silent);
  row(7001, 14u, html);
  row(7002, 14u, html);
  row(8000, 99u, html);           // the daemon's own process
  row(8001, 15u, html, 7u, false);  // another user's, on every address
  row(8002, 16u, html, 7u, true);   // another user's, loopback only
  row(8003, 17u, silent);
  snap.parents = {{13, 5}, {5, 1}};
  snap.names = {{11, "postgres"}};
  snap.cwds = {{12, "/w/sub"}, {17, "/w"}, {14, "/elsewhere"}};
  SessionPortScan scan;
  scan.folders = {"/w"};
  scan.child_pid = 5;
  scan.printed = {5432, 8003, 7002};
  PortListingContext ctx;
  ctx.excluded = {7001};
  ctx.own_pid = 99;
  ctx.own_uid = 0;
  ctx.scan = &scan;
  const auto entries = port_entries(snap, ctx);
  std::vector<std::pair<std::uint16_t, std::uint32_t>> got;
  for (const auto& e : entries) got.emplace_back(e.port, e.score);
  // 5432 is a silent service port (printed or not); 7100 is owned (40);
  // 8003 printed and in the folder (45) before 7002 printed and html (45);
  // 5433 answered and in the folder (18); 8002 html (15).
  EXPECT_EQ(got, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                     {8003, 45}, {7002, 45}, {7100, 40}, {5433, 18}, {8002, 15}}));
  EXPECT_EQ(entries[3].cwd, "/w/sub");
  EXPECT_EQ(entries[2].process, "cmd");
  // Without a session, with folders limited: cwd hidden outside them.
  PortListingContext bare;
  bare.own_pid = 99;
  bare.visible_folders = std::vector<std::string>{"/w"};
  for (const auto& e : port_entries(snap, bare)) {
    EXPECT_FALSE(e.ownedBySession || e.printedBySession || e.inSessionFolder);
    if (e.port == 5433) {
      EXPECT_EQ(e.cwd, "/w/sub");
    } else {
      EXPECT_EQ(e.cwd, std::nullopt) << e.port;
    }
  }
  EXPECT_EQ(port_entries_json({entries[3]}),
            R"({"ports":[{"cwd":"/w/sub","inSessionFolder":true,"kind":"other","ownedBySession":false,"pid":12,"port":5433,"printedBySession":false,"process":"cmd","score":18,"title":null}]})");
}

TEST(PreviewPortsRules, PrintedPorts) {
  const std::string text =
      "\x1b[32m  Local:   http://localhost:3000/\x1b[0m\r\nPORT=8080 and port: 5173\n"
      "https://[::1]:4100 [::]:4200 0.0.0.0:4300 127.1.2.3:4400 https://my.host:4500/x "
      "port 0 port 00 :1 :123456 localhost:99999 localhost:123456";
  EXPECT_EQ(printed_ports(text),
            (std::set<std::uint16_t>{3000, 8080, 5173, 4100, 4200, 4300, 4400, 4500}));
}

// ---- the route ----

// Small servers of another process, so that the listing (which leaves the
// daemon's own process out) shows them.
constexpr const char* kServerScript = R"(import socket, sys, threading
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
replies = {
  'json': b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}',
  'bare': b'HTTP/1.1 204 No Content\r\n\r\n',
  'hello': b'HELLO\r\n',
  'html': b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>Hi</title>',
}
def listen(h):
  s = socket.socket(socket.AF_INET6 if ':' in h else socket.AF_INET)
  s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
  if ':' in h: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
  s.bind((h, port)); s.listen(64); return s
socks = [listen(h) for h in host.split(',')]
print('ready', flush=True)
def serve(c):
  data = b''
  while b'\r\n\r\n' not in data:
    got = c.recv(4096)
    if not got: break
    data += got
  if mode == 'count':
    with open(sys.argv[4], 'a') as f: f.write('probe\n')
    c.sendall(replies['html'])
  else:
    c.sendall(replies[mode])
  c.close()
def accept(s):
  while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
if mode == 'silent':
  threading.Event().wait()
for s in socks[1:]: threading.Thread(target=accept, args=(s,), daemon=True).start()
accept(socks[0])
)";

// Listings see every port of the network namespace and probe them: in one of
// their own, tests neither list nor disturb the servers of tests that run at
// the same time (their connection counts, say).
struct PrivateLoopback {
  PrivateLoopback() {
    if (!net.ok())
      std::printf("[ info ] no network namespace of its own: other tests' ports are listed too\n");
  }
  test::PrivateLoopbackNetwork net;
};

class PortsRoute : public testing::Test {
 protected:
  PortsRoute() {
    reset_port_snapshot_cache();
    test::put_file(scripts_.file("server.py"), kServerScript);
  }
  ~PortsRoute() override { reset_port_snapshot_cache(); }

  // A server of another process: mode silent, json, bare, hello, html or
  // count; `hosts` comma-separated.
  std::unique_ptr<test::BackgroundProgram> server(const std::string& mode, std::uint16_t port,
                                                  const std::string& hosts = "127.0.0.1") {
    return std::make_unique<test::BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/python3", scripts_.file("server.py"), mode, hosts,
                                 std::to_string(port), scripts_.file("count")},
        "ready");
  }
  Json ports(const std::string& query = "", const std::string& device = "phone-1",
             std::uint8_t seed = test::kPreviewPhoneSeed, unsigned* status = nullptr) {
    const std::string target = "/preview/ports" + query;
    Request req;
    req.method = "GET";
    req.target = target;
    split_target(target, req.path, req.query);
    req.peer = *PeerAddress::parse("192.168.1.20");
    for (auto& [n, v] : test::DeviceKey(seed).signed_headers(device, "GET", target, test::now_ms_text(),
                                                             test::next_nonce()))
      req.headers.add(n, v);
    auto r = h_.router().handle(req);
    if (status) *status = r.status;
    auto j = Json::parse(r.body, nullptr, false);
    return j;
  }
  static std::optional<Json> entry(const Json& listing, std::uint16_t port) {
    for (const auto& e : listing["ports"])
      if (e["port"] == port) return e;
    return std::nullopt;
  }
  void next_snapshot() { h_.time().advance(kSnapshotMaxAge); }

  // First, so that every thread of the harness starts inside.
  PrivateLoopback net_;
  test::PreviewHarness h_;
  test::TempDir scripts_;
};

TEST_F(PortsRoute, ListedAndNotListedWithoutASession) {
  test::TempDir site;
  test::put_file(site.file("index.html"), "<title>Dev\n  App &amp;lt;</title>");
  const std::uint16_t page = test::free_loopback_port();
  test::BackgroundProgram http({"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(page),
                                "--bind", "127.0.0.1"},
                               "Serving HTTP", site.path());
  const std::uint16_t json_port = test::free_loopback_port();
  auto json_server = server("json", json_port);
  const std::uint16_t bare_port = test::free_loopback_port();
  auto bare = server("bare", bare_port);
  const std::uint16_t silent_port = test::free_loopback_port();
  auto silent = server("silent", silent_port);
  const std::uint16_t hello_port = test::free_loopback_port();
  auto hello = server("hello", hello_port);
  const std::uint16_t second_loopback = test::free_loopback_port();
  auto on_127_0_0_2 = server("html", second_loopback, "127.0.0.2");
  const std::uint16_t dual_port = test::free_loopback_port();
  auto dual = server("count", dual_port, "127.0.0.1,::1");

  const Json listing = ports();
  auto e = entry(listing, page);
  ASSERT_TRUE(e) << listing.dump();
  const std::string folder = std::filesystem::canonical(site.path()).string();
  EXPECT_EQ(e->dump(), Json({{"cwd", folder}, {"inSessionFolder", false}, {"kind", "html"},
                             {"ownedBySession", false}, {"pid", http.pid()}, {"port", page},
                             {"printedBySession", false}, {"process", "python3"}, {"score", 15},
                             {"title", "Dev App &lt;"}})
                           .dump());
  EXPECT_EQ((*entry(listing, json_port))["kind"], "json");
  EXPECT_EQ((*entry(listing, json_port))["score"], 8);
  EXPECT_EQ((*entry(listing, bare_port))["kind"], "other");
  EXPECT_EQ((*entry(listing, bare_port))["score"], 3);
  EXPECT_FALSE(entry(listing, silent_port));
  EXPECT_FALSE(entry(listing, hello_port));
  // 127.0.0.2 is a loopback address like any other: a row (the probe,
  // which asks 127.0.0.1, finds nothing there, so only a session could
  // list it).
  bool found = false;
  for (const auto& row : list_listening_ports().rows) {
    if (row.port.port != second_loopback) continue;
    found = true;
    EXPECT_TRUE(row.port.loopback_only);
    EXPECT_TRUE(row.port.ipv4);
  }
  EXPECT_TRUE(found);
  // Both addresses, one entry, probed over IPv4 only.
  std::size_t dual_entries = 0;
  for (const auto& p : listing["ports"]) dual_entries += p["port"] == dual_port;
  EXPECT_EQ(dual_entries, 1u);
  EXPECT_EQ(test::file_text(scripts_.file("count")), "probe\n");
  // Equal scores in ascending port order.
  std::vector<std::pair<int, int>> order;
  for (const auto& p : listing["ports"]) order.emplace_back(-p["score"].get<int>(), p["port"].get<int>());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(PortsRoute, ServicePortsOnlyWhenTheyAnswerHttp) {
  auto busy = [](std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  };
  if (busy(5432)) GTEST_SKIP() << "port 5432 is in use on this machine";
  {
    auto silent = server("silent", 5432);
    EXPECT_FALSE(entry(ports(), 5432));
  }
  next_snapshot();
  auto answering = server("bare", 5432);
  auto e = entry(ports(), 5432);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["score"], 3);
}

TEST_F(PortsRoute, TheDaemonsOwnPortsAreNeverListed) {
  const std::uint16_t api = test::free_loopback_port();
  auto as_api = server("html", api);
  const std::uint16_t listener = test::free_loopback_port();
  auto as_listener = server("html", listener);
  const std::uint16_t other = test::free_loopback_port();
  auto listed = server("html", other);
  h_.state().listen_port = api;
  {
    auto held = h_.preview().lock_listener();
    publish_preview_listener(h_.state(), held, listener);
  }
  // A port of this process itself.
  UniqueFd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(mine.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(mine.get(), 4), 0);
  ASSERT_EQ(::getsockname(mine.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const Json listing = ports();
  EXPECT_FALSE(entry(listing, api));
  EXPECT_FALSE(entry(listing, listener));
  EXPECT_FALSE(entry(listing, ntohs(a.sin_port)));
  EXPECT_TRUE(entry(listing, other));
}

TEST_F(PortsRoute, AListenerOnALanAddressOnlyIsNoRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespace could be made";
  const std::uint16_t port = test::free_loopback_port();
  auto lan = server("html", port, ns.host_ip());
  for (const auto& row : list_listening_ports().rows) EXPECT_NE(row.port.port, port);
}

TEST_F(PortsRoute, RefusalsAndVisibility) {
  unsigned status = 0;
  EXPECT_EQ(ports("?session=bad.id", "phone-1", test::kPreviewPhoneSeed, &status).dump(),
            R"({"error":"invalid session"})");
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(ports("?session=nosuch", "phone-1", test::kPreviewPhoneSeed, &status).dump(),
            R"({"error":"not found"})");
  EXPECT_EQ(status, 404u);
  EXPECT_TRUE(ports("?session=%20%20", "phone-1", test::kPreviewPhoneSeed, &status).contains("ports"));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(ports("", "operator", test::kPreviewOperatorSeed, &status).dump(),
            R"({"error":"role: web preview not permitted"})");
  EXPECT_EQ(status, 403u);
  ports("?session=a&session=b", "phone-1", test::kPreviewPhoneSeed, &status);
  EXPECT_EQ(status, 400u);
}

// A real session host t1 started in folder W, with session management wired
// as the daemon wires it.
class PortsWithSession : public PortsRoute {
 protected:
  PortsWithSession() {
    h_.wire_sessions();
    folder_ = std::filesystem::canonical(work_.path()).string();
  }
  std::unique_ptr<test::RunningHost> start(const std::string& id, const std::string& cwd,
                                           const std::string& command) {
    test::HostOptions o;
    o.id = id;
    o.cwd = cwd;
    o.command = command;
    auto host = std::make_unique<test::RunningHost>(o);
    EXPECT_TRUE(test::wait_until([&] {
      auto screen = capture_session_text(id);
      return screen && screen->find("ready") != std::string::npos;
    }));
    return host;
  }
  test::TempDir work_;
  std::string folder_;
  test::ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(PortsWithSession, OwnedPrintedAndInTheSessionsFolder) {
  const std::uint16_t owned = test::free_loopback_port();
  const std::uint16_t printed = test::free_loopback_port();
  const std::uint16_t by_word = test::free_loopback_port();
  const std::uint16_t unprinted = test::free_loopback_port();
  auto host = start("t1", work_.path(),
                    "/usr/bin/python3 -m http.server " + std::to_string(owned) +
                        " --bind 127.0.0.1 >/dev/null 2>&1 & echo http://localhost:" +
                        std::to_string(printed) + "; echo PORT=" + std::to_string(by_word) +
                        "; echo port 0 port 00 :1 :123456; until /usr/bin/python3 -c \"import "
                        "socket; socket.create_connection(('127.0.0.1', " +
                        std::to_string(owned) + "))\" 2>/dev/null; do :; done; echo ready; exec sleep 600");
  auto silent_printed = server("silent", printed);
  auto silent_word = server("silent", by_word);
  auto silent_other = server("silent", unprinted);
  const Json listing = ports("?session=t1");
  auto o = entry(listing, owned);
  ASSERT_TRUE(o) << listing.dump();
  EXPECT_EQ((*o)["ownedBySession"], true);
  EXPECT_EQ((*o)["inSessionFolder"], true);
  EXPECT_EQ((*o)["cwd"], folder_);
  EXPECT_EQ((*o)["score"], 70);
  auto p = entry(listing, printed);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["printedBySession"], true);
  EXPECT_EQ((*p)["kind"], "other");
  EXPECT_EQ((*p)["score"], 30);
  EXPECT_TRUE(entry(listing, by_word));
  EXPECT_FALSE(entry(listing, unprinted));
  EXPECT_EQ(listing["ports"][0]["port"], owned) << "the best first";

  // A session whose folder is a link to W still counts W as its folder.
  const std::string link = scripts_.file("link");
  std::filesystem::create_directory_symlink(work_.path(), link);
  auto linked = start("t2", link, "echo ready; exec sleep 600");
  next_snapshot();
  auto via_link = entry(ports("?session=t2"), owned);
  ASSERT_TRUE(via_link);
  EXPECT_EQ((*via_link)["inSessionFolder"], true);
  EXPECT_EQ((*via_link)["ownedBySession"], false);
}

TEST_F(PortsWithSession, SessionRefusalsAndFolderVisibility) {
  auto host = start("t1", work_.path(), "echo ready; exec sleep 600");
  const std::uint16_t page = test::free_loopback_port();
  test::TempDir elsewhere;
  test::put_file(elsewhere.file("index.html"), "<title>x</title>");
  test::BackgroundProgram in_w({"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(page),
                                "--bind", "127.0.0.1"},
                               "Serving HTTP", work_.path());
  const std::uint16_t other_page = test::free_loopback_port();
  test::BackgroundProgram outside({"/usr/bin/python3", "-u", "-m", "http.server",
                                   std::to_string(other_page), "--bind", "127.0.0.1"},
                                  "Serving HTTP", elsewhere.path());
  // Devices: one limited to other sessions, one limited to t1 (no folders),
  // one outside t1's pin.
  {
    auto table = h_.state().auth.devices.lock();
    auto add = [&](const std::string& id, std::uint8_t seed,
                   std::optional<std::vector<std::string>> sessions) {
      DeviceRecord r = test::signing_device(id, seed);
      r.permissions.allowedSessions = std::move(sessions);
      table->devices[id] = r;
    };
    add("scoped-other", 31, std::vector<std::string>{"t9"});
    add("scoped-t1", 32, std::vector<std::string>{"t1"});
    add("unpinned", 33, std::nullopt);
  }
  unsigned status = 0;
  EXPECT_EQ(ports("?session=t1", "scoped-other", 31, &status).dump(),
            R"({"error":"role: session not permitted"})");
  EXPECT_EQ(status, 403u);

  const Json without = ports("", "scoped-t1", 32);
  EXPECT_EQ((*entry(without, page))["cwd"], nullptr);
  EXPECT_EQ((*entry(without, other_page))["cwd"], nullptr);
  const Json with = ports("?session=t1", "scoped-t1", 32);
  EXPECT_EQ((*entry(with, page))["cwd"], folder_);
  EXPECT_EQ((*entry(with, page))["inSessionFolder"], true);
  EXPECT_EQ((*entry(with, other_page))["cwd"], nullptr);

  ASSERT_TRUE(set_session_meta("t1", MetaUpdate{MetaUpdate::Devices{{"phone-1"}}}));
  EXPECT_EQ(ports("?session=t1", "unpinned", 33, &status).dump(), R"({"error":"not found"})");
  EXPECT_EQ(status, 404u);
}

// ---- refresh and cache, in a namespace of the test's own ----

TEST(PortsRefresh, CachedTwoSecondsOneRefreshForManyAndAtMost128Probes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespace could be made";
  const std::string result = ns.run_inside([] {
    std::string out;
    auto listen_on = [](std::uint16_t port) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0)
        return UniqueFd();
      return fd;
    };
    // A counting server: it accepts and counts the connections it gets.
    std::atomic<int> probes{0};
    auto counter = listen_on(20000);
    std::thread counting([&] {
      for (;;) {
        UniqueFd c(::accept4(counter.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        ++probes;
      }
    });
    test::FakeTime time;
    reset_port_snapshot_cache();
    auto first = port_snapshot(time.monotonic());
    auto later = listen_on(20001);
    time.advance(1999ms);
    auto cached = port_snapshot(time.monotonic());
    out += "rows " + std::to_string(first.rows.size()) + "/" + std::to_string(cached.rows.size());
    time.advance(1ms);
    auto fresh = port_snapshot(time.monotonic());
    out += " fresh " + std::to_string(fresh.rows.size());
    // Twenty at once after the snapshot aged: one refresh, one probe.
    time.advance(2s);
    const int before = probes.load();
    const std::size_t refreshes = port_snapshot_refreshes();
    std::vector<std::future<PortSnapshot>> many;
    for (int i = 0; i < 20; ++i)
      many.push_back(std::async(std::launch::async, [&] { return port_snapshot(time.monotonic()); }));
    for (auto& f : many) f.get();
    out += " refreshes " + std::to_string(port_snapshot_refreshes() - refreshes);
    test::wait_until([&] { return probes.load() > before; });
    out += " probes " + std::to_string(probes.load() - before);
    // 140 listening ports: the counting server moves to the highest.
    std::vector<UniqueFd> many_ports;
    for (std::uint16_t p = 10000; many_ports.size() < 138; ++p)
      if (auto fd = listen_on(p)) many_ports.push_back(std::move(fd));
    auto highest = listen_on(30000);
    std::atomic<int> high_probes{0};
    std::thread high([&] {
      for (;;) {
        UniqueFd c(::accept4(highest.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        ++high_probes;
      }
    });
    time.advance(2s);
    auto crowded = port_snapshot(time.monotonic());
    out += " crowded " + std::to_string(crowded.rows.size()) + " high " +
           std::to_string(high_probes.load());
    ::shutdown(counter.get(), SHUT_RDWR);
    ::shutdown(highest.get(), SHUT_RDWR);
    counting.join();
    high.join();
    return out;
  });
  EXPECT_EQ(result, "rows 1/1 fresh 2 refreshes 1 probes 1 crowded 141 high 0");
}

}  // namespace
}  // namespace quarlo
