// Requests to a real session host, frame by frame: what each client frame
// gets back, the watcher refusals, rate limits, metadata, kills, and input
// reaching the program in order and at its pace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib/files.h"
#include "session_host/dispatch.h"
#include "session_host/host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using protocol::Size;

std::string esc(std::string_view s) { return "\x1b" + std::string(s); }

std::string error_payload(std::string_view code, std::string_view msg) {
  return json::encode(protocol::ErrorMsg{std::string(code), std::string(msg), false});
}

// A program that puts its terminal in raw mode and copies every byte it
// reads to a file, once a file named "go" exists.
constexpr const char* kRecorder =
    "stty raw -echo; printf 'ready\\n'; while [ ! -e go ]; do sleep 0.02; done; exec cat > in.bin";

TEST(SessionHostDispatch, RequestTable) {
  TempHome home;
  RunningHost host({.id = "d1", .command = "printf 'ready\\n'; exec sleep 600"});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
  const auto child = host.child_pid();
  ASSERT_GT(child, 0);

  struct Row {
    std::string name;
    ClientRole role;
    std::string request;  // encoded frame
    std::vector<std::pair<FrameType, std::string>> replies;  // exact payloads
  };
  const std::string info =
      R"({"id":"d1","agent":null,"root":")" + host.cwd() + R"(","cwd":")" + host.cwd() +
      R"(","size":{"cols":80,"rows":24},"sizeMode":"auto","childPid":)" + std::to_string(child) +
      R"(,"alive":true,"command":"printf 'ready\\n'; exec sleep 600","fgPgid":)" +
      std::to_string(child) + R"(,"bracketedPaste":false})";
  const auto I = ClientRole::kInteractive;
  const auto W = ClientRole::kWatcher;
  const std::vector<Row> rows = {
      {"second Hello", I, protocol::encode_record_frame(FrameType::kHello, make_hello()),
       {{FrameType::kError, error_payload("bad_frame", "Hello already said")}}},
      {"type 0", I, raw_frame(0), {{FrameType::kError, error_payload("bad_frame", "unknown frame type")}}},
      {"type 14", I, raw_frame(14), {{FrameType::kError, error_payload("bad_frame", "unknown frame type")}}},
      {"host type 0x81", I, raw_frame(0x81), {{FrameType::kError, error_payload("bad_frame", "unknown frame type")}}},
      {"watcher types", W, raw_frame(2, "ls\r"),
       {{FrameType::kError, error_payload("forbidden", "a watcher cannot type")}}},
      {"watcher resizes", W, raw_frame(3, R"({"cols":90,"rows":30})"),
       {{FrameType::kError, error_payload("forbidden", "a watcher is never sized")}}},
      {"watcher pins", W, raw_frame(4, "junk"),
       {{FrameType::kError, error_payload("forbidden", "a watcher is never sized")}}},
      {"watcher kills", W, raw_frame(10),
       {{FrameType::kError, error_payload("forbidden", "a watcher cannot kill")}}},
      {"ping 7", W, raw_frame(11, R"({"n":7})"), {{FrameType::kPong, R"({"n":7})"}}},
      {"ping empty", I, raw_frame(11), {{FrameType::kPong, R"({"n":0})"}}},
      {"ping garbage", I, raw_frame(11, "{"), {{FrameType::kPong, R"({"n":0})"}}},
      {"info", W, raw_frame(7, "ignored"), {{FrameType::kInfoReply, info}}},
      {"clients", W, raw_frame(9),
       {{FrameType::kClientList, R"([{"kind":"phone","role":"watcher","pid":)" +
                                     std::to_string(::getpid()) +
                                     R"(,"lastInputAt":0,"sizes":false}])"}}},
      {"history body", W, raw_frame(13, "[]"),
       {{FrameType::kError, error_payload("bad_frame", "history body")}}},
      {"history beyond total", W, raw_frame(13, R"({"fromLine":99999,"count":5})"),
       {{FrameType::kHistoryReply, R"({"fromLine":99999,"total":24,"lines":[]})"}}},
      {"history first lines", I, raw_frame(13, R"({"count":2})"),
       {{FrameType::kHistoryReply, R"({"fromLine":0,"total":24,"lines":["ready",""]})"}}},
      {"resize body", I, raw_frame(3, R"({"cols":"x"})"),
       {{FrameType::kError, error_payload("bad_frame", "size body")}}},
      {"resize too small", I, raw_frame(3, R"({"cols":1,"rows":24})"),
       {{FrameType::kError, error_payload("invalid_size", "")}}},
      {"pin body", I, raw_frame(4, R"({"cols":80,"rows":1001})"),
       {{FrameType::kError, error_payload("invalid_size", "")}}},
      {"release without pin", I, raw_frame(5), {{FrameType::kError, error_payload("not_pinner", "")}}},
      {"meta undecodable", W, raw_frame(6, "{"), {{FrameType::kError, error_payload("invalid_meta", "")}}},
      {"meta no key", W, raw_frame(6, R"({"value":1})"),
       {{FrameType::kError, error_payload("invalid_meta", "")}}},
      {"meta refused key", W, raw_frame(6, R"({"key":"hostPid","value":1})"),
       {{FrameType::kError, error_payload("invalid_meta", "hostPid")}}},
      {"meta refused name", I, raw_frame(6, R"({"key":"name","value":"a\tb"})"),
       {{FrameType::kError, error_payload("invalid_meta", "name")}}},
      {"meta missing value is null", I, raw_frame(6, R"({"key":"restored"})"),
       {{FrameType::kError, error_payload("invalid_meta", "restored")}}},
  };
  for (const auto& row : rows) {
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello(row.role, ClientKind::kPhone));
    c.send_raw(row.request);
    auto got = c.round_trip();
    std::vector<std::pair<FrameType, std::string>> seen;
    for (auto& f : got) seen.emplace_back(f.type, f.payload);
    EXPECT_EQ(seen, row.replies) << row.name;
    c.send(FrameType::kBye);
    EXPECT_TRUE(c.wait_closed()) << row.name;
  }
}

TEST(SessionHostDispatch, CaptureAndHistoryText) {
  TempHome home;
  RunningHost host(
      {.id = "d2",
       .command = "i=1; while [ $i -le 40 ]; do printf '\\033[31mred %d\\033[0m  \\n' $i; "
                  "i=$((i+1)); done; printf 'done'; exec sleep 600"});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "done"));
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello(ClientRole::kWatcher));

  c.send(FrameType::kCapture);
  auto cap = json::decode<protocol::CaptureReply>(c.expect(FrameType::kCaptureReply).payload);
  ASSERT_TRUE(cap.ok());
  std::string expected_screen;
  for (int i = 18; i <= 40; ++i) expected_screen += "red " + std::to_string(i) + "\n";
  expected_screen += "done\n";
  EXPECT_EQ(cap->text, expected_screen);

  // History lines come without colour sequences; numbering starts at the
  // oldest history line and runs on into the screen rows.
  c.send_record(FrameType::kHistory, protocol::History{15, 4});
  auto h = json::decode<protocol::HistoryReply>(c.expect(FrameType::kHistoryReply).payload);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->from_line, 15u);
  EXPECT_EQ(h->total, 17u + 24u);
  EXPECT_EQ(h->lines, (std::vector<std::string>{"red 16", "red 17", "red 18", "red 19"}));

  c.send_record(FrameType::kHistory, protocol::History{0, 100000});
  h = json::decode<protocol::HistoryReply>(c.expect(FrameType::kHistoryReply).payload);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->lines.size(), 41u);
  EXPECT_EQ(h->lines.front(), "red 1");
  EXPECT_EQ(h->lines[40], "done");
}

TEST(SessionHostDispatch, CaptureOfAHugeScreenIsCutAtTheFront) {
  TempHome home;
  // 1000 rows of 1000 three-byte characters: about 3 MB of screen text.
  std::string row;
  for (int i = 0; i < 1000; ++i) row += "€";
  std::string screen_file;
  for (int r = 0; r < 1000; ++r) {
    screen_file += row;
    if (r < 999) screen_file += "\r\n";
  }
  put_file(home.path() + "/screen.txt", screen_file);
  RunningHost host({.id = "big",
                    .command = "cat screen.txt; : > fed; exec sleep 600",
                    .extra = {"--cols", "1000", "--rows", "1000"}});
  std::string full;
  for (int r = 0; r < 1000; ++r) full += row + "\n";
  ASSERT_TRUE(wait_until([&] { return ::access((home.path() + "/fed").c_str(), F_OK) == 0; },
                         std::chrono::seconds(20)));
  std::string text;
  ASSERT_TRUE(wait_until([&] {
    // A connection per try: captures are rate-limited per client.
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello(ClientRole::kWatcher));
    c.send(FrameType::kCapture);
    auto f = c.expect(FrameType::kCaptureReply, std::chrono::seconds(20));
    EXPECT_LE(f.payload.size() + 5, session_host::kReplyBudget);
    auto cap = json::decode<protocol::CaptureReply>(f.payload);
    if (!cap) return false;
    text = cap->text;
    return text.size() > 3000 * 100 && text.substr(text.size() - row.size() - 1) == row + "\n" &&
           full.size() > text.size() && full.compare(full.size() - text.size(), text.size(), text) == 0;
  }, std::chrono::seconds(30)));
  // Cut in steps of at least a quarter, at line feeds: 1000 lines become
  // 749, 561, 420, then 314 lines of 3001 bytes, the first that fit.
  EXPECT_EQ(text.size(), 314u * 3001u);
}

TEST(SessionHostDispatch, MetaChangesReachEveryClient) {
  TempHome home;
  RunningHost host({.id = "m1"});
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kWatcher));
  auto b = HostTestClient::connect(host.socket_path());
  auto w = b.hello(make_hello());

  a.send_record(FrameType::kMetaSet, protocol::MetaSetBody{"name", "  Build box  "});
  const std::string named = json::dump(json::Json{{"createdAt", w.created_at},
                                                  {"hostPid", host.pid()},
                                                  {"name", "Build box"},
                                                  {"root", host.cwd()}});
  EXPECT_EQ(a.expect(FrameType::kMeta).payload, named);
  EXPECT_EQ(b.expect(FrameType::kMeta).payload, named);

  // A name cannot be removed, only replaced: null is refused like any other
  // value the name rule does not take.
  b.send_raw(protocol::encode_frame(FrameType::kMetaSet, R"({"key":"name","value":null})"));
  EXPECT_EQ(b.expect(FrameType::kError).payload, error_payload("invalid_meta", "name"));

  a.send_raw(protocol::encode_frame(FrameType::kMetaSet, R"({"key":"devicesDeny","value":true})"));
  b.send_raw(protocol::encode_frame(FrameType::kMetaSet, R"({"key":"devices","value":["p1"]})"));
  for (auto* c : {&a, &b}) {
    c->expect(FrameType::kMeta);
    // The later of the two changes shows both.
    auto last = json::parse_strict(c->expect(FrameType::kMeta).payload);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->at("name"), "Build box");
    EXPECT_EQ(last->at("devices"), json::Json::array({"p1"}));
    EXPECT_EQ(last->at("devicesDeny"), true);
  }
  // Null removes the keys that take it.
  a.send_raw(protocol::encode_frame(FrameType::kMetaSet, R"({"key":"devices","value":null})"));
  a.send_raw(protocol::encode_frame(FrameType::kMetaSet, R"({"key":"devicesDeny"})"));
  a.expect(FrameType::kMeta);
  EXPECT_EQ(a.expect(FrameType::kMeta).payload, named);
  // A new client's Welcome carries the map as it now is.
  auto c = HostTestClient::connect(host.socket_path());
  auto w2 = c.hello(make_hello());
  EXPECT_EQ(w2.meta.at("name"), "Build box");
  EXPECT_EQ(w2.meta.count("devices"), 0u);
}

TEST(SessionHostDispatch, RateLimits) {
  TempHome home;
  RunningHost host({.id = "r1"});
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kWatcher));
  for (int i = 0; i < 30; ++i) a.send(FrameType::kCapture);
  a.send(FrameType::kCapture);
  for (int i = 0; i < 30; ++i) a.expect(FrameType::kCaptureReply);
  EXPECT_EQ(a.expect(FrameType::kError).payload, error_payload("rate_limited", ""));
  // History has its own bucket; other clients their own tables.
  a.send_record(FrameType::kHistory, protocol::History{0, 1});
  a.expect(FrameType::kHistoryReply);
  auto b = HostTestClient::connect(host.socket_path());
  b.hello(make_hello(ClientRole::kWatcher));
  b.send(FrameType::kCapture);
  b.expect(FrameType::kCaptureReply);
  // History bodies are checked after the limit: refused reads count too.
  for (int i = 0; i < 30; ++i) b.send(FrameType::kHistory, "bad");
  b.send_record(FrameType::kHistory, protocol::History{0, 1});
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(b.expect(FrameType::kError).payload, error_payload("bad_frame", "history body"));
  EXPECT_EQ(b.expect(FrameType::kError).payload, error_payload("rate_limited", ""));
}

TEST(SessionHostDispatch, ResizesBeyondTheLimitWaitWithoutAnError) {
  TempHome home;
  RunningHost host({.id = "r2"});
  auto p = HostTestClient::connect(host.socket_path());
  p.hello(make_hello(ClientRole::kInteractive, ClientKind::kDesktop, Size{80, 24}));
  for (std::uint16_t i = 0; i < 25; ++i) p.send_record(FrameType::kResize, Size{std::uint16_t(100 + i), 30});
  auto frames = p.round_trip();
  std::vector<std::string> sizes;
  for (const auto& f : frames) {
    EXPECT_NE(f.type, FrameType::kError) << f.payload;
    if (f.type == FrameType::kSizeChanged) sizes.push_back(f.payload);
  }
  // Only the first 20 within the second were applied at once; the last of
  // the others follows within about a second, without an error.
  ASSERT_EQ(sizes.size(), 20u);
  EXPECT_EQ(sizes.back(), R"({"cols":119,"rows":30,"by":"desktop"})");
  EXPECT_EQ(p.expect(FrameType::kSizeChanged, std::chrono::seconds(3)).payload,
            R"({"cols":124,"rows":30,"by":"desktop"})");
  auto c = HostTestClient::connect(host.socket_path());
  EXPECT_EQ(c.hello(make_hello(ClientRole::kWatcher)).size, (Size{124, 30}));
}

TEST(SessionHostDispatch, SizePin) {
  TempHome home;
  RunningHost host({.id = "p1"});
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone));
  auto b = HostTestClient::connect(host.socket_path());
  b.hello(make_hello(ClientRole::kAttach, ClientKind::kNative));

  a.send_record(FrameType::kResizePin, Size{100, 40});
  EXPECT_EQ(b.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":40,"by":"phone"})");
  a.send(FrameType::kInfo);
  a.expect(FrameType::kSizeChanged);
  auto info = json::decode<protocol::InfoReply>(a.expect(FrameType::kInfoReply).payload);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size_mode, "pinned");

  // While pinned, another client's resize only gets "not_pinner".
  b.send_record(FrameType::kResize, Size{90, 30});
  EXPECT_EQ(b.expect(FrameType::kError).payload, error_payload("not_pinner", ""));
  // Resizing to the current size sends nothing.
  a.send_record(FrameType::kResize, Size{100, 40});
  for (const auto& f : a.round_trip()) EXPECT_NE(f.type, FrameType::kSizeChanged);
  // A pin request moves the pin at once.
  b.send_record(FrameType::kResizePin, Size{90, 30});
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":90,"rows":30,"by":"native"})");
  a.send(FrameType::kReleasePin);
  EXPECT_EQ(a.expect(FrameType::kError).payload, error_payload("not_pinner", ""));
  b.send(FrameType::kReleasePin);
  b.expect(FrameType::kSizeChanged);
  for (const auto& f : b.round_trip()) EXPECT_NE(f.type, FrameType::kError) << f.payload;
  auto c = HostTestClient::connect(host.socket_path());
  EXPECT_EQ(c.hello(make_hello(ClientRole::kWatcher)).size_mode, "auto");
}

TEST(SessionHostDispatch, TypingMovesTheSizeToTheTypist) {
  TempHome home;
  RunningHost host({.id = "t1", .command = kRecorder});
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, Size{100, 30}));
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  auto b = HostTestClient::connect(host.socket_path());
  b.hello(make_hello(ClientRole::kInteractive, ClientKind::kDesktop, Size{90, 20}));
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":90,"rows":20,"by":"desktop"})");
  a.send(FrameType::kInput, "x");
  EXPECT_EQ(b.expect(FrameType::kSizeChanged).payload, R"({"cols":90,"rows":20,"by":"desktop"})");
  EXPECT_EQ(b.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  // The daemon's own connection never takes the size from a person's.
  auto d = HostTestClient::connect(host.socket_path());
  d.hello(make_hello(ClientRole::kInteractive, ClientKind::kDaemon, Size{70, 20}));
  d.send(FrameType::kInput, "y");
  for (const auto& f : d.round_trip()) EXPECT_NE(f.type, FrameType::kSizeChanged);
  a.send(FrameType::kClients);
  auto list = a.expect(FrameType::kClientList);
  auto j = json::parse_strict(list.payload);
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 3u);
  EXPECT_EQ((*j)[0]["kind"], "phone");
  EXPECT_EQ((*j)[2]["kind"], "daemon");
  EXPECT_EQ((*j)[2]["sizes"], true);
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE((*j)[0]["lastInputAt"].get<std::uint64_t>(), now);
  EXPECT_GE((*j)[0]["lastInputAt"].get<std::uint64_t>() + 60, now);
}

TEST(SessionHostDispatch, InputReachesTheProgramInOrder) {
  TempHome home;
  RunningHost host({.id = "i1", .command = kRecorder});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
  put_file(host.cwd() + "/go", "");
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello());
  // An Escape key alone goes at once; an ESC at the end of a frame waits
  // for the next frame, or 30 ms.
  const std::vector<std::string> frames = {"abc", esc(""), "def" + esc(""), "[A",
                                           "q" + esc("[<0;1"), "0;4M", "ghi" + esc("")};
  for (const auto& f : frames) c.send(FrameType::kInput, f);
  const std::string expected = "abc" + esc("") + "def" + esc("[A") + "q" + esc("[<0;10;4M") +
                               "ghi" + esc("");
  const std::string out = home.path() + "/in.bin";
  EXPECT_TRUE(wait_until([&] { return file_text(out) == expected; })) << file_text(out);
}

TEST(SessionHostDispatch, WheelFollowsTheProgramsModes) {
  struct Case {
    std::string name;
    std::string modes;  // what the program prints first
    std::string input;
    std::string expected;
  };
  const std::string up = esc("[<64;10;5M");
  const std::string down = esc("[<65;10;5M");
  const std::vector<Case> cases = {
      {"SGR mouse", "\\033[?1000h\\033[?1006h", up, up},
      {"legacy mouse", "\\033[?1002h", up + esc("[<64;224;5M"),
       esc("[M") + std::string{char(96), char(42), char(37)}},
      {"alternate screen, application cursor", "\\033[?1049h\\033[?1h", up + down + esc("[<66;1;1M"),
       esc("OA") + esc("OB")},
      {"alternate screen", "\\033[?1049h", up + down, esc("[A") + esc("[B")},
      {"alternate screen, alternate scroll off", "\\033[?1049h\\033[?1007l", up, ""},
      {"main screen", "", up + esc("[<0;3;4M"), esc("[<0;3;4M")},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempHome home;
    RunningHost host({.id = "w" + std::to_string(n++),
                      .command = "printf '" + c.modes + "'; " + kRecorder});
    ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready")) << c.name;
    put_file(host.cwd() + "/go", "");
    auto cl = HostTestClient::connect(host.socket_path());
    cl.hello(make_hello());
    cl.send(FrameType::kInput, c.input);
    cl.send(FrameType::kInput, "Z");
    const std::string out = home.path() + "/in.bin";
    EXPECT_TRUE(wait_until([&] { return file_text(out) == c.expected + "Z"; }))
        << c.name << ": " << file_text(out);
  }
}

TEST(SessionHostDispatch, ProgramThatStopsReadingGetsBusy) {
  TempHome home;
  RunningHost host({.id = "b1", .command = kRecorder});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello());

  // 64 KiB frames of printable text, each one recognisable, until the host
  // says the program is not reading.
  const std::size_t kFrame = 65536;
  std::string accepted;
  bool busy = false;
  for (int i = 0; i < 200 && !busy; ++i) {
    std::string chunk(kFrame, static_cast<char>('a' + i % 26));
    std::string tag = "<" + std::to_string(i) + ">";
    chunk.replace(0, tag.size(), tag);
    c.send(FrameType::kInput, chunk);
    for (const auto& f : c.round_trip()) {
      ASSERT_EQ(f.type, FrameType::kError);
      EXPECT_EQ(f.payload, error_payload("busy", "the session is not reading its input"));
      busy = true;
    }
    if (!busy) accepted += chunk;
  }
  ASSERT_TRUE(busy);
  // What the host holds stays bounded: the 4 MiB queue, plus what already
  // sits in the pseudo-terminal.
  EXPECT_GE(accepted.size(), session_host::kMaxPtyInput);
  EXPECT_LE(accepted.size(), session_host::kMaxPtyInput + 16 * kFrame);

  // Once the program reads again, everything accepted arrives, in order,
  // and nothing refused.
  put_file(host.cwd() + "/go", "");
  const std::string out = home.path() + "/in.bin";
  ASSERT_TRUE(wait_until([&] {
    struct stat st {};
    return ::stat(out.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= accepted.size();
  }, std::chrono::seconds(20)));
  c.send(FrameType::kInput, "END");
  ASSERT_TRUE(wait_until([&] { return file_text(out).size() == accepted.size() + 3; }));
  EXPECT_TRUE(file_text(out) == accepted + "END");
}

TEST(SessionHostDispatch, KillHangsUpThenKills) {
  TempHome home;
  // Ends at the hang-up.
  {
    RunningHost host({.id = "k1", .command = "printf 'ready\\n'; exec sleep 600"});
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello());
    c.send(FrameType::kKill);
    EXPECT_EQ(c.expect(FrameType::kExit).payload, R"({"code":1,"signal":null})");
    // After the end, a kill is ignored without a reply.
    c.send(FrameType::kKill);
    EXPECT_TRUE(c.round_trip().empty());
    EXPECT_EQ(host.wait_exit(), 0);
  }
  // A program that counts hang-ups and carries on: one hang-up only, however
  // many kills, then the forced end at the grace.
  {
    RunningHost host(
        {.id = "k2",
         .command = "trap 'echo hup >> hups' HUP; printf 'ready\\n'; while :; do sleep 0.05; done"});
    ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello());
    auto start = std::chrono::steady_clock::now();
    c.send_record(FrameType::kKill, protocol::Kill{700});
    c.send_record(FrameType::kKill, protocol::Kill{100});
    c.send(FrameType::kKill);
    EXPECT_EQ(c.expect(FrameType::kExit).payload, R"({"code":1,"signal":null})");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(650));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(file_text(home.path() + "/hups"), "hup\n");
  }
  // Without a grace in the body: 3 s.
  {
    RunningHost host({.id = "k3", .command = "trap '' HUP; printf 'ready\\n'; exec sleep 600"});
    ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello());
    auto start = std::chrono::steady_clock::now();
    c.send(FrameType::kKill, "not json");
    EXPECT_EQ(c.expect(FrameType::kExit, std::chrono::seconds(8)).payload,
              R"({"code":1,"signal":null})");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2950));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
  }
}

TEST(SessionHostDispatch, EndedSessionRefusesInputAndResizes) {
  TempHome home;
  RunningHost host({.id = "e1", .command = "while [ ! -e go ]; do sleep 0.02; done"});
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello());
  put_file(host.cwd() + "/go", "");
  c.expect(FrameType::kExit);
  c.send(FrameType::kInput, "ls\r");
  c.send_record(FrameType::kResize, Size{90, 30});
  c.send(FrameType::kInfo);
  EXPECT_EQ(c.expect(FrameType::kError).payload, error_payload("exited", "the session has ended"));
  EXPECT_EQ(c.expect(FrameType::kError).payload, error_payload("exited", "the session has ended"));
  auto info = json::decode<protocol::InfoReply>(c.expect(FrameType::kInfoReply).payload);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->alive);
}

}  // namespace
}  // namespace quarlo::test

namespace quarlo::session_host {
namespace {

TEST(RateLimit, WindowsAndBuckets) {
  protocol::Hello h;
  HostClient c(1, h, UniqueFd());
  const auto t0 = Clock::now();
  const std::uint8_t capture = 8, history = 13, resize = 3, pin = 4, input = 2;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(check_rate_limit(c, capture, t0));
  EXPECT_FALSE(check_rate_limit(c, capture, t0 + std::chrono::seconds(9)));
  // Refused requests count: still refused just before the window ends.
  EXPECT_FALSE(check_rate_limit(c, capture, t0 + std::chrono::milliseconds(9999)));
  // Ten seconds after its first request the window starts again.
  EXPECT_TRUE(check_rate_limit(c, capture, t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(check_rate_limit(c, input, t0));

  HostClient r(2, h, UniqueFd());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(check_rate_limit(r, resize, t0));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(check_rate_limit(r, pin, t0));
  EXPECT_FALSE(check_rate_limit(r, resize, t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(check_rate_limit(r, resize, t0 + std::chrono::seconds(1)));
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(check_rate_limit(r, history, t0));

  // Every check drops entries older than its own window: a resize check a
  // second after the capture window began restarts that window.
  HostClient x(3, h, UniqueFd());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(check_rate_limit(x, capture, t0));
  EXPECT_FALSE(check_rate_limit(x, capture, t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(check_rate_limit(x, resize, t0 + std::chrono::milliseconds(1500)));
  EXPECT_TRUE(check_rate_limit(x, capture, t0 + std::chrono::milliseconds(1600)));
}

TEST(CaptureReply, CutAtTheFront) {
  // Small enough: whole.
  std::string small = "a\nb\n";
  EXPECT_EQ(capture_reply_frame(small).substr(5), R"({"text":"a\nb\n"})");
  // One line of 1.2 MB: nowhere to cut.
  EXPECT_EQ(capture_reply_frame(std::string(1200000, 'x')), protocol::too_large_error_frame());
  // Lines of 100 bytes: cut until it fits, keeping the end.
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    std::string line = std::to_string(i);
    line.resize(99, '.');
    text += line + "\n";
  }
  auto f = capture_reply_frame(text);
  EXPECT_LE(f.size(), kReplyBudget);
  auto cap = json::decode<protocol::CaptureReply>(f.substr(5));
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(text.compare(text.size() - cap->text.size(), cap->text.size(), cap->text), 0);
  // Cut at a line boundary.
  EXPECT_EQ(text[text.size() - cap->text.size() - 1], '\n');
  EXPECT_GT(cap->text.size(), kReplyBudget * 3 / 4);
}

}  // namespace
}  // namespace quarlo::session_host
