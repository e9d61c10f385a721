// `quarlo pair`, `qr`, `device pair` and `device repair` as processes:
// against the real daemon (running, or started only after the code was
// issued), against a stand-in for the answers and bodies the daemon's rules
// decide, and on a pseudo-terminal for the colour drawing. Every QR code
// shown is read back by an independent decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "auth/device_store.h"
#include "auth/pairing.h"
#include "lib/digest.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "server/listen.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/foreign_listener.h"
#include "support/http_client.h"
#include "support/qr_picture.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using test::CannedAnswer;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kScan = "Open the quarlo app on your phone and scan the code below.";
constexpr std::string_view kSameNetwork = "Your phone must be on the same network as this computer.";
constexpr std::string_view kAnyNetwork =
    "Your phone can be on any network: it connects through Quarlo.";
constexpr std::string_view kValidity = "The code works once, for the next 15 minutes.";
constexpr std::string_view kNotRunningYet =
    "quarlo isn't running yet — the phone can only pair once it is.\n";

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// A pair run's environment: its home, and none of the variables that change
// what it prints left over from whoever runs the tests.
Env pair_env(const std::string& home, const Env& extra = {}) {
  Env env = {{"HOME", home},
             {"NO_QR", std::nullopt},
             {"NO_COLOR", std::nullopt},
             {"PORT", std::nullopt},
             {"QUARLO_TOKEN", std::nullopt}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Display {
  std::string address;
  std::string code;
  std::string drawing;
};

// The display with a QR code: the seven lines before the drawing exactly,
// and a drawing one line shorter than the cut-off line asks for.
Display read_display(const std::string& out, std::string_view network = kSameNetwork) {
  std::vector<std::string> head;
  std::size_t pos = 0;
  while (head.size() < 7) {
    const auto nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "no display in:\n" << out;
      return {};
    }
    head.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  Display d;
  d.drawing = out.substr(pos);
  EXPECT_EQ(head[0], kScan);
  EXPECT_EQ(head[1], network);
  EXPECT_EQ(head[2], "");
  EXPECT_TRUE(head[3].starts_with("Address:        ")) << head[3];
  EXPECT_TRUE(head[4].starts_with("One-time code:  ")) << head[4];
  d.address = head[3].substr(std::min<std::size_t>(16, head[3].size()));
  d.code = head[4].substr(std::min<std::size_t>(16, head[4].size()));
  EXPECT_EQ(head[5], kValidity);
  std::smatch m;
  const std::regex cut(
      "QR code cut off\\? Make the window at least ([0-9]+) lines tall and run this again\\.");
  if (std::regex_match(head[6], m, cut)) {
    EXPECT_EQ(std::stoul(m[1]), count_lines(d.drawing) + 1);
  } else {
    ADD_FAILURE() << "cut-off line: " << head[6];
  }
  return d;
}

// The exact text a QR code must carry: the daemon's own host id and key
// (`qr` as the daemon answers it) with this code and address.
std::string payload_text(const Json& daemon_qr, const std::string& code, const std::string& url) {
  return json::dump(Json{{"hid", daemon_qr.at("hid")},
                         {"hk", daemon_qr.at("hk")},
                         {"pair", code},
                         {"url", url},
                         {"v", 1}});
}

Json daemon_qr(std::uint16_t port, const std::string& home) {
  test::HttpCall c{.method = "POST", .target = "/admin/devices/pair"};
  c.headers = {{"Authorization", "Bearer " + test::admin_token_in(home)},
               {"Content-Type", "application/json"}};
  c.body = "{}";
  auto r = test::http_call(port, c);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.status == 201 ? Json::parse(r.body).at("qr") : Json::object();
}

int register_phone(std::uint16_t port, const std::string& code, std::uint8_t seed) {
  test::HttpCall c{.method = "POST", .target = "/devices/register"};
  c.body = json::dump(Json{{"code", code}, {"publicKey", test::DeviceKey(seed).public_text()}});
  c.headers = {{"Content-Type", "application/json"}};
  return test::http_call(port, c).status;
}

std::optional<std::string> decode_plain(const std::string& drawing) {
  auto cells = test::read_plain_qr(drawing);
  EXPECT_TRUE(cells) << drawing;
  if (!cells) return std::nullopt;
  // Made of " ▄▀█", w + 8 wide, with two blank lines above and below.
  const auto blank = [](const std::vector<test::QrCell>& line) {
    return std::all_of(line.begin(), line.end(), [](auto c) { return !c.upper && !c.lower; });
  };
  const std::size_t n = cells->size();
  EXPECT_TRUE(n > 4 && blank((*cells)[0]) && blank((*cells)[1]) && blank((*cells)[n - 2]) &&
              blank((*cells)[n - 1]));
  EXPECT_EQ((*cells)[0].size() % 4, 1u) << "an odd code width plus 8";
  return test::zbar_read(test::qr_picture(*cells));
}

std::vector<PairingEntry> pairing_entries(const std::string& home) {
  const std::string text = test::file_text(home + "/.quarlo/pairing.json");
  if (text == "(missing)") return {};
  auto entries = json::decode<std::vector<PairingEntry>>(text);
  EXPECT_TRUE(entries) << text;
  return entries ? *entries : std::vector<PairingEntry>{};
}

// `quarlo <args>` started in `folder`.
test::ProcessResult run_in(const std::string& folder, std::vector<std::string> args,
                           const Env& env) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                   folder, test::quarlo_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, env);
}

// ---- against the real daemon ------------------------------------------------------

class PairWithDaemon : public testing::Test {
 protected:
  test::ProcessResult pair(std::vector<std::string> args, const Env& extra = {}) {
    return test::run_quarlo(args, pair_env(home_.path(), extra));
  }
  std::string port() const { return port_text(daemon_.port()); }
  std::string address() const { return lan_ws_url(daemon_.port()); }

  test::TempDir home_;
  test::DaemonProcess daemon_{home_.path()};
};

TEST_F(PairWithDaemon, PrintsTheAddressCodeAndAPlainCodeIntoAFile) {
  auto r = pair({"pair", "--port", port()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Display d = read_display(r.out);
  EXPECT_EQ(d.address, address());
  EXPECT_TRUE(std::regex_match(d.code, std::regex("[A-Za-z0-9_-]{22}"))) << d.code;
  EXPECT_EQ(decode_plain(d.drawing), payload_text(daemon_qr(daemon_.port(), home_.path()), d.code,
                                                  d.address));
  // The code is the daemon's: it pairs a phone once.
  EXPECT_EQ(register_phone(daemon_.port(), d.code, 1), 201);
  EXPECT_NE(register_phone(daemon_.port(), d.code, 2), 201);
}

TEST_F(PairWithDaemon, QrAndDevicePairAreThePairCommand) {
  const Json qr = daemon_qr(daemon_.port(), home_.path());
  for (auto args : {std::vector<std::string>{"qr", "--port", port()}, {"device", "pair"}}) {
    auto r = pair(args, {{"PORT", port()}});
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    const Display d = read_display(r.out);
    EXPECT_EQ(d.address, address());
    EXPECT_EQ(decode_plain(d.drawing), payload_text(qr, d.code, d.address)) << args[0];
  }
}

TEST_F(PairWithDaemon, WithoutTheQrCodeOnlyTheThreeLines) {
  const std::regex three("Address:        " + address() +
                         "\nOne-time code:  [A-Za-z0-9_-]{22}\n"
                         "The code works once, for the next 15 minutes\\.\n");
  // NO_QR counts even when empty.
  for (auto [args, extra] : {std::pair<std::vector<std::string>, Env>{{"pair", "--no-qr"}, {}},
                             {{"pair"}, {{"NO_QR", ""}}}}) {
    extra["PORT"] = port();
    auto r = pair(args, extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, three)) << r.out;
  }
}

TEST(PairRepair, IssuesACodeCarryingTheDevicesName) {
  test::TempHome home;
  {
    DeviceTable table;
    insert_device(table, "3f9a2c1e77aa", test::signing_device("3f9a2c1e77aa", 1, "Pixel"));
    ASSERT_TRUE(save_device_keys(table));
  }
  test::DaemonProcess daemon(home.path());
  const Env env = pair_env(home.path(), {{"PORT", port_text(daemon.port())}});
  for (auto word : {"repair", "reconnect"}) {
    auto r = test::run_quarlo({"device", word, "3f9a", "--no-qr"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("One-time code:  (\\S+)\n"))) << r.out;
    const auto entries = pairing_entries(home.path());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().codeHash, sha256_hex(m[1].str()));
    EXPECT_EQ(entries.back().label, "Pixel");
  }

  const std::size_t before = pairing_entries(home.path()).size();
  auto unknown = test::run_quarlo({"device", "repair", "nomatch"}, env);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "quarlo: No paired device matches \"nomatch\". See `quarlo device list`.\n");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(pairing_entries(home.path()).size(), before);
}

// ---- the daemon not running -------------------------------------------------------

TEST(PairWithoutDaemon, IssuesACodeTheDaemonAcceptsOnceStarted) {
  test::TempDir home;
  const std::uint16_t port = test::free_loopback_port();
  auto r = test::run_quarlo({"pair", "--port", port_text(port)}, pair_env(home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, std::string(kNotRunningYet) + "Open the quarlo app.\n");
  const Display d = read_display(r.out);
  EXPECT_EQ(d.address, "ws://" + lan_address() + ":" + port_text(port) + "/ws");
  const auto decoded = decode_plain(d.drawing);

  test::DaemonProcess daemon(home.path(), {.args = {"--port", port_text(port)}, .pick_port = false});
  // The same host id and key the daemon then puts in its own codes.
  EXPECT_EQ(decoded, payload_text(daemon_qr(port, home.path()), d.code, d.address));
  EXPECT_EQ(register_phone(port, d.code, 1), 201);
  EXPECT_NE(register_phone(port, d.code, 2), 201);
}

TEST(PairWithoutDaemon, AStandaloneCopyPointsAtQuarloStart) {
  test::TempDir home;
  const std::string copy = test::place_quarlo_copy(home.path() + "/pkg");
  test::put_file(home.path() + "/pkg/.headless", "");
  const std::uint16_t port = test::free_loopback_port();
  auto r = test::run_process({copy, "pair", "--port", port_text(port), "--no-qr"},
                             pair_env(home.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kNotRunningYet) + "Start it with `quarlo start`.\n");
  EXPECT_TRUE(r.out.starts_with("Address:        ws://")) << r.out;
}

TEST(PairWithoutDaemon, ANameOrAFolderNeedsTheDaemon) {
  test::TempDir home;
  test::put_file(home.path() + "/p/.keep", "");
  const std::string port = port_text(test::free_loopback_port());
  for (auto extra : {std::vector<std::string>{"--name", "x"},
                     {"--name", "  "},
                     {"--folder", home.path() + "/p"}}) {
    std::vector<std::string> args = {"pair", "--port", port};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::run_quarlo(args, pair_env(home.path()));
    EXPECT_EQ(r.status, 1) << extra[1];
    EXPECT_EQ(r.err, "quarlo: not running on this computer. Open the quarlo app.\n") << extra[1];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(pairing_entries(home.path()).empty());
}

TEST(PairWithoutDaemon, AnotherUsersListenerGetsNoTokenAndNoCodeIsIssued) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::ForeignListener other;
  test::TempDir home;
  auto r = test::run_quarlo({"pair", "--port", port_text(other.port())}, pair_env(home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: port " + port_text(other.port()) +
                       " is held by another user's program; not sending the admin token\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(other.untouched());
  EXPECT_TRUE(pairing_entries(home.path()).empty());
}

// ---- against a stand-in -----------------------------------------------------------

class PairWithStandIn : public testing::Test {
 protected:
  void answer(CannedAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  static CannedAnswer code_at(const std::string& url) {
    return {200, json::dump(Json{{"code", "the-code"}, {"qr", {{"url", url}}}})};
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"pair", "--port", port_text(server_.port())};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  test::ProcessResult pair(std::vector<std::string> more) {
    return run_in(home_.path(), args(std::move(more)), pair_env(home_.path()));
  }
  // The bodies of the pairing requests so far.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.method + " " + r.target, "POST /admin/devices/pair");
      out.push_back(Json::parse(r.body));
    }
    return out;
  }

  test::TempDir home_;
  std::mutex mu_;
  CannedAnswer answer_ = code_at("ws://192.168.1.20:38787/ws");
  test::AdminStandIn server_{[this](const test::ScriptedRequest&) {
    std::lock_guard lock(mu_);
    return answer_;
  }};
};

TEST_F(PairWithStandIn, FoldersAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string folder;
    std::string err;
  };
  const Case cases[] = {
      {"./nope", "quarlo: There is no folder ./nope on this computer.\n"},
      {"a,b", "quarlo: A folder name can't contain a comma or a line break.\n"},
      {"", "quarlo: Type a folder.\n"},
  };
  for (const auto& c : cases) {
    auto r = pair({"--folder", c.folder});
    EXPECT_EQ(r.status, 1) << c.folder;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PairWithStandIn, EachRefusalHasItsText) {
  const std::string failed =
      "quarlo: Something went wrong on this computer. Try again, or run `quarlo doctor`.\n";
  const std::pair<CannedAnswer, std::string> cases[] = {
      {{400, R"({"error":"bad label"})"},
       "quarlo: That wasn't accepted — check the name (up to 64 characters) and that each folder "
       "exists.\n"},
      {{401, R"({"error":"unauthorized"})"},
       "quarlo: quarlo refused this request. Run it as the same user who installed it.\n"},
      {{200, R"({"code":"abc"})"}, failed},
      {{200, R"({"code":"abc","qr":{}})"}, failed},
      {{500, "{}"}, failed},
      // Too long for any QR code.
      {code_at("ws://" + std::string(3000, 'h') + "/ws"),
       "quarlo: could not draw the QR code. Try `quarlo pair --no-qr`.\n"},
  };
  for (const auto& [canned, err] : cases) {
    answer(canned);
    auto r = pair({});
    EXPECT_EQ(r.status, 1) << canned.body;
    EXPECT_EQ(r.err, err) << canned.status << " " << canned.body;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PairWithStandIn, TheBodyCarriesTheTrimmedNameAndTheFolders) {
  test::put_file(home_.path() + "/rel/.keep", "");
  test::put_file(home_.path() + "/p/.keep", "");
  const std::pair<std::vector<std::string>, Json> cases[] = {
      {{"--name", "  Kitchen ", "--folder", "rel", "--folder", "/tmp", "--no-qr"},
       {{"label", "Kitchen"}, {"allowedRoots", {home_.path() + "/rel", "/tmp"}}}},
      // The daemon expands "~" itself.
      {{"--folder", "~/p", "--no-qr"}, {{"allowedRoots", {"~/p"}}}},
      {{"--folder", "rel/../p/.", "--no-qr"}, {{"allowedRoots", {home_.path() + "/p"}}}},
      {{"--name", "   ", "--no-qr"}, Json::object()},
      {{"--no-qr"}, Json::object()},
  };
  for (const auto& [more, body] : cases) {
    auto r = pair(more);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], cases[i].second) << i;
}

TEST_F(PairWithStandIn, ARelayAddressWorksFromAnyNetwork) {
  answer(code_at("wss://abc.relay.test/ws"));
  auto r = pair({});
  ASSERT_EQ(r.status, 0) << r.err;
  const Display d = read_display(r.out, kAnyNetwork);
  EXPECT_EQ(d.address, "wss://abc.relay.test/ws");
  EXPECT_EQ(d.code, "the-code");
  auto decoded = decode_plain(d.drawing);
  ASSERT_TRUE(decoded);
  const Json payload = Json::parse(*decoded);
  EXPECT_EQ(payload.at("url"), "wss://abc.relay.test/ws");
  EXPECT_EQ(payload.at("pair"), "the-code");
}

// ---- on a terminal ----------------------------------------------------------------

class PairOnTerminal : public PairWithDaemon {
 protected:
  // `quarlo pair` on a pseudo-terminal with these variables; what it drew,
  // with the terminal's "\r\n" back as "\n".
  std::string drawn(const Env& vars, std::string* err = nullptr) {
    std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
    for (const auto& [k, v] : pair_env(home_.path(), vars))
      scoped.push_back(std::make_unique<test::ScopedEnv>(k, v));
    test::PtyProcess p({test::quarlo_bin(), "pair", "--port", port()});
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0);
    if (err) *err = p.err();
    // Everything is written before the exit; the reader may still be behind.
    EXPECT_TRUE(p.wait_drawn("minutes.\r\n"));
    std::string all;
    test::wait_until([&] {
      all = p.drawn();
      const auto cut = all.find("QR code cut off?");
      if (cut == std::string::npos) return true;  // no code asked for
      std::smatch m;
      const std::string rest = all.substr(cut);
      if (!std::regex_search(rest, m, std::regex("at least ([0-9]+) lines"))) return false;
      return count_lines(rest) == std::stoul(m[1]);
    });
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) out += all[i];
    return out;
  }
};

TEST_F(PairOnTerminal, ColourCellsOnAColourTerminal) {
  std::string err;
  const std::string out = drawn({{"TERM", "xterm-256color"}}, &err);
  EXPECT_EQ(err, "");
  const Display d = read_display(out);
  auto cells = test::read_colour_qr(d.drawing);
  ASSERT_TRUE(cells) << d.drawing;
  // (w + 5) / 2 lines for a code w wide; the matrix is w + 4 wide.
  const std::size_t w = (*cells)[0].size() - 4;
  EXPECT_EQ(cells->size(), (w + 5) / 2);
  EXPECT_EQ(test::zbar_read(test::qr_picture(*cells)),
            payload_text(daemon_qr(daemon_.port(), home_.path()), d.code, d.address));
}

TEST_F(PairOnTerminal, NoColourOrADumbTerminalGetsThePlainCode) {
  for (const Env& vars : {Env{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}},
                          Env{{"TERM", "dumb"}}}) {
    const std::string out = drawn(vars);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    const Display d = read_display(out);
    EXPECT_TRUE(decode_plain(d.drawing));
  }
}

TEST_F(PairOnTerminal, NoQrOnATerminal) {
  const std::string out = drawn({{"TERM", "xterm-256color"}, {"NO_QR", ""}});
  EXPECT_TRUE(std::regex_match(out, std::regex("Address:        " + address() +
                                               "\nOne-time code:  [A-Za-z0-9_-]{22}\n"
                                               "The code works once, for the next 15 minutes\\.\n")))
      << out;
}

}  // namespace
}  // namespace quarlo::cli
