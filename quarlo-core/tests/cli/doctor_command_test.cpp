// `quarlo doctor`: the checks built from fixed facts, their rendering, and
// the command as a user runs it against a real daemon, a port held by a
// silent program, and fake service managers.
#include "commands/doctor_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/fd.h"
#include "lib/version.h"
#include "support/daemon_process.h"
#include "support/fake_service_manager.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const std::string kFixIndent(30, ' ');

// A computer where everything is fine: standalone with systemd, linked.
DoctorFacts good_facts() {
  DoctorFacts f;
  f.version = "9.8.7";
  f.port = 38787;
  f.standalone = true;
  f.unit_enabled = true;
  f.lingering = true;
  f.daemon_answering = true;
  f.lan_address = "192.168.1.20";
  f.session_host_available = true;
  f.run_dir_ready = true;
  f.linked = true;
  return f;
}

const DoctorCheck* find_check(const std::vector<DoctorCheck>& checks, const std::string& label) {
  for (const auto& c : checks)
    if (c.label == label) return &c;
  return nullptr;
}

std::vector<std::string> labels(const std::vector<DoctorCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.label);
  return out;
}

TEST(Doctor, RendersMarksPaddedLabelsFixesAndTheSummary) {
  const std::string report = render_doctor_report(build_doctor_checks(good_facts()));
  EXPECT_EQ(report,
            "  note  Version              9.8.7\n"
            "  ok    Running              yes, on port 38787\n"
            "  ok    Starts by itself     yes, whenever this computer starts\n"
            "  ok    Before you log in    yes\n"
            "  ok    Phone can reach it   yes, on the same network, at 192.168.1.20\n"
            "  ok    Sessions             ready\n"
            "  ok    Cloud account        linked\n"
            "\n"
            "Everything looks good.\n");

  auto f = good_facts();
  f.linked = false;
  const auto checks = build_doctor_checks(f);
  EXPECT_EQ(count_failed_checks(checks), 0u);  // a note is no problem
  EXPECT_NE(render_doctor_report(checks).find(
                "  note  Cloud account        not linked — works on your own network\n" +
                kFixIndent + "→ To reach it from anywhere, link it: `quarlo cloud login`.\n\n"
                "Everything looks good.\n"),
            std::string::npos);

  const std::vector<DoctorCheck> several = {
      {"A", "one", std::string("first\nsecond\nthird"), kCheckFail},
      {"Twenty characters!!!", "long", std::nullopt, kCheckOk},
      {"B", "two", std::nullopt, kCheckFail}};
  EXPECT_EQ(render_doctor_report(several),
            "  FAIL  A                    one\n" + kFixIndent + "→ first\n" + kFixIndent +
                "  second\n" + kFixIndent + "  third\n" +
                "  ok    Twenty characters!!! long\n"
                "  FAIL  B                    two\n"
                "\n"
                "2 problems found — fix them and run `quarlo doctor` again.\n");
  EXPECT_EQ(count_failed_checks(several), 2u);
  EXPECT_NE(render_doctor_report({several[0]}).find(
                "\n1 problem found — fix it and run `quarlo doctor` again.\n"),
            std::string::npos);
}

TEST(Doctor, RunningAndServiceChecks) {
  struct Case {
    const char* name;
    void (*change)(DoctorFacts&);
    std::vector<std::string> want_labels;
    std::string label, detail;
    std::uint8_t status;
    std::optional<std::string> fix;
  };
  const std::vector<std::string> all = {"Version",           "Running",  "Starts by itself",
                                        "Before you log in", "Phone can reach it", "Sessions",
                                        "Cloud account"};
  const std::vector<std::string> no_service = {"Version", "Running", "Phone can reach it",
                                               "Sessions", "Cloud account"};
  const std::vector<std::string> direct = {"Version",  "Running", "Starts by itself",
                                           "Phone can reach it", "Sessions", "Cloud account"};
  const std::vector<Case> cases = {
      {"port taken", [](DoctorFacts& f) { f.daemon_answering = false, f.port_taken = true; }, all,
       "Running", "no — another program is using port 38787", kCheckFail,
       "Close that program, or use another port: `quarlo start --port 38788`."},
      {"last port taken",
       [](DoctorFacts& f) { f.daemon_answering = false, f.port_taken = true, f.port = 65535; },
       all, "Running", "no — another program is using port 65535", kCheckFail,
       "Close that program, or use another port: `quarlo start --port 65534`."},
      {"not running, standalone", [](DoctorFacts& f) { f.daemon_answering = false; }, all,
       "Running", "no", kCheckFail, "Run `quarlo start`."},
      {"not running, plain copy",
       [](DoctorFacts& f) { f.daemon_answering = false, f.standalone = false; }, no_service,
       "Running", "no", kCheckFail, "Open the quarlo app."},
      {"direct mode", [](DoctorFacts& f) { f.direct_mode = true, f.unit_enabled = false; },
       direct, "Starts by itself", "no — this computer can't start it automatically", kCheckNote,
       "After a restart, run `quarlo start` again."},
      {"direct mode on WSL",
       [](DoctorFacts& f) { f.direct_mode = true, f.wsl = WslNetworking::kMirrored; }, direct,
       "Starts by itself", "no — this computer can't start it automatically", kCheckNote,
       "To have it start by itself, add these two lines to /etc/wsl.conf:\n    [boot]\n"
       "    systemd=true\nthen run `wsl --shutdown` in Windows, reopen this terminal and run "
       "`quarlo start` again."},
      {"unit disabled", [](DoctorFacts& f) { f.unit_enabled = false; }, all, "Starts by itself",
       "no — it stays off after a restart", kCheckFail, "Run `quarlo start`."},
      {"no lingering", [](DoctorFacts& f) { f.lingering = false; }, all, "Before you log in",
       "no — it only starts once you log in", kCheckFail,
       "Run this once: sudo loginctl enable-linger $USER"},
      {"no host program, standalone", [](DoctorFacts& f) { f.session_host_available = false; },
       all, "Sessions", "can't open sessions — part of the install is missing", kCheckFail,
       "Run the install command from the download page again."},
      {"no host program, plain copy",
       [](DoctorFacts& f) { f.session_host_available = false, f.standalone = false; },
       no_service, "Sessions", "can't open sessions — part of the install is missing",
       kCheckFail, "Reinstall the quarlo app."},
      {"no run directory", [](DoctorFacts& f) { f.run_dir_ready = false; }, all, "Sessions",
       "can't open sessions — there's no private place on this computer to keep them",
       kCheckFail,
       "Restart this computer, then run `quarlo doctor` again. If it still fails, make sure your "
       "home folder belongs to you."},
      {"not linked", [](DoctorFacts& f) { f.linked = false; }, all, "Cloud account",
       "not linked — works on your own network", kCheckNote,
       "To reach it from anywhere, link it: `quarlo cloud login`."},
  };
  for (const auto& c : cases) {
    auto f = good_facts();
    c.change(f);
    const auto checks = build_doctor_checks(f);
    EXPECT_EQ(labels(checks), c.want_labels) << c.name;
    const DoctorCheck* got = find_check(checks, c.label);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->detail, c.detail) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->fix, c.fix) << c.name;
    EXPECT_EQ(count_failed_checks(checks), c.status == kCheckFail ? 1u : 0u) << c.name;
  }
}

TEST(Doctor, PhoneCheck) {
  const std::string mirrored =
      "On Windows 11 (22H2 or newer), add these two lines to the file .wslconfig in your "
      "Windows user folder:\n    [wsl2]\n    networkingMode=mirrored\nthen run `wsl --shutdown` "
      "in Windows, reopen this terminal, and run `quarlo doctor` again.";
  const std::string private_net =
      "no — Windows keeps this Linux on a private network that your phone can't see";
  struct Case {
    std::string address;
    WslNetworking wsl;
    bool linked;
    std::string detail;
    std::uint8_t status;
    std::optional<std::string> fix;
  };
  const std::string offline = "no — this computer isn't on a home or office network";
  const std::string connect = "Connect it to the same Wi-Fi or network as your phone.";
  const std::vector<Case> cases = {
      {"192.168.1.20", WslNetworking::kNotWsl, true,
       "yes, on the same network, at 192.168.1.20", kCheckOk, std::nullopt},
      {"192.168.1.20", WslNetworking::kMirrored, true,
       "yes, on the same network, at 192.168.1.20", kCheckOk, std::nullopt},
      {"", WslNetworking::kNotWsl, true, offline, kCheckFail, connect},
      {"127.0.0.1", WslNetworking::kNotWsl, true, offline, kCheckFail, connect},
      {"127.0.0.1", WslNetworking::kUnknown, true, offline, kCheckFail, connect},
      {"172.20.1.5", WslNetworking::kNat, true, private_net, kCheckFail,
       "Use remote access instead: turn it on with `quarlo remote on`, then run `quarlo pair`.\n"
       "Or: " + mirrored},
      {"172.20.1.5", WslNetworking::kNat, false, private_net, kCheckFail,
       "Use remote access instead: sign in with `quarlo cloud login`, then run `quarlo pair`.\n"
       "Or: " + mirrored},
      {"172.20.1.5", WslNetworking::kUnknown, true,
       "probably, at 172.20.1.5 — if your phone can't connect, Windows may be hiding this Linux",
       kCheckNote, mirrored},
  };
  for (const auto& c : cases) {
    auto f = good_facts();
    f.lan_address = c.address;
    f.wsl = c.wsl;
    f.linked = c.linked;
    const auto checks = build_doctor_checks(f);
    const DoctorCheck* got = find_check(checks, "Phone can reach it");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->detail, c.detail) << c.address;
    EXPECT_EQ(got->status, c.status) << c.address;
    EXPECT_EQ(got->fix, c.fix) << c.address;
  }
  // The NAT advice renders its lines under one another.
  auto f = good_facts();
  f.wsl = WslNetworking::kNat;
  const std::string report = render_doctor_report(build_doctor_checks(f));
  EXPECT_NE(report.find(kFixIndent + "  Or: On Windows 11 (22H2 or newer)"), std::string::npos);
  EXPECT_NE(report.find("\n" + kFixIndent + "      [wsl2]\n"), std::string::npos);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

class DoctorCommand : public testing::Test {
 protected:
  test::ProcessResult run(const std::vector<std::string>& args, Env env = {},
                          const std::string& program = {}) {
    Env all = {{"HOME", home_.path()},        {"QUARLO_BIND_HOST", "127.0.0.1"},
               {"QUARLO_TOKEN", std::nullopt}, {"PORT", std::nullopt},
               {"USER", "u"}};
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> argv{program.empty() ? test::quarlo_bin() : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, all);
  }

  test::TempHome home_;
};

TEST_F(DoctorCommand, ADaemonOnThePortIsRunning) {
  test::DaemonProcess daemon(home_.path());
  const std::string port = std::to_string(daemon.port());
  auto r = run({"doctor", "--port", port});
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out << r.err;
  EXPECT_EQ(lines[0], "  note  Version              " + std::string(kVersion));
  EXPECT_EQ(lines[1], "  ok    Running              yes, on port " + port);
  EXPECT_EQ(r.status, r.out.find("  FAIL  ") != std::string::npos ? 1 : 0) << r.out;
  // A plain copy: no service lines.
  EXPECT_EQ(r.out.find("Starts by itself"), std::string::npos);
  EXPECT_EQ(r.out.find("Before you log in"), std::string::npos);
  EXPECT_NE(r.out.find("  note  Cloud account        not linked"), std::string::npos);
}

TEST_F(DoctorCommand, APortHeldByASilentProgramIsTaken) {
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  EXPECT_TRUE(port_taken(port));

  auto r = run({"doctor", "--port", std::to_string(port)});
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(lines[1], "  FAIL  Running              no — another program is using port " +
                          std::to_string(port));
  EXPECT_EQ(lines[2], std::string(30, ' ') +
                          "→ Close that program, or use another port: `quarlo start --port " +
                          std::to_string(port + 1) + "`.");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");  // the report says it all

  // Once let go, the port is free and nothing runs there.
  holder.reset();
  EXPECT_FALSE(port_taken(port));
  r = run({"doctor", "--port", std::to_string(port)});
  ASSERT_GE(lines_of(r.out).size(), 3u) << r.out;
  EXPECT_EQ(lines_of(r.out)[1], "  FAIL  Running              no");
  EXPECT_EQ(lines_of(r.out)[2], std::string(30, ' ') + "→ Open the quarlo app.");
  EXPECT_EQ(r.status, 1);
}

TEST_F(DoctorCommand, SystemdFactsComeFromTheServiceManagers) {
  test::TempDir package;
  const std::string copy = test::place_quarlo_copy(package.path());
  test::put_file(package.path() + "/.headless", "");
  test::DaemonProcess daemon(home_.path());
  const std::string port = std::to_string(daemon.port());
  struct Case {
    int enabled_status;
    std::string enabled_out, linger_out;
    std::vector<std::string> want, unwanted;
  };
  const std::string indent(30, ' ');
  const std::vector<Case> cases = {
      {1, "disabled\n", "no\n",
       {"  FAIL  Starts by itself     no — it stays off after a restart\n" + indent +
            "→ Run `quarlo start`.\n",
        "  FAIL  Before you log in    no — it only starts once you log in\n" + indent +
            "→ Run this once: sudo loginctl enable-linger $USER\n"},
       {"  ok    Starts by itself", "  ok    Before you log in"}},
      {0, "enabled\n", " yes \n",
       {"  ok    Starts by itself     yes, whenever this computer starts\n",
        "  ok    Before you log in    yes\n"},
       {"  FAIL  Starts by itself", "  FAIL  Before you log in"}},
  };
  for (const auto& c : cases) {
    test::FakeServiceManager fake;
    fake.answer("systemctl", "--user is-enabled quarlo.service", c.enabled_status, c.enabled_out);
    fake.answer("loginctl", "show-user u --property=Linger --value", 0, c.linger_out);
    auto r = run({"doctor", "--port", port}, {{"PATH", fake.path()}, {"QUARLO_INIT", "systemd"}},
                 copy);
    for (const auto& want : c.want) EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    for (const auto& no : c.unwanted) EXPECT_EQ(r.out.find(no), std::string::npos) << r.out;
    EXPECT_EQ(r.status, r.out.find("  FAIL  ") != std::string::npos ? 1 : 0);
    EXPECT_EQ(fake.calls("loginctl"),
              std::vector<std::string>{"show-user u --property=Linger --value"});
  }

  // Direct mode asks neither and shows the note.
  test::FakeServiceManager fake;
  auto r = run({"doctor", "--port", port}, {{"PATH", fake.path()}, {"QUARLO_INIT", "none"}}, copy);
  EXPECT_NE(r.out.find("  note  Starts by itself     no — this computer can't start it "
                       "automatically\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Before you log in"), std::string::npos);
  EXPECT_TRUE(fake.calls("systemctl").empty());
  EXPECT_TRUE(fake.calls("loginctl").empty());
}

}  // namespace
}  // namespace quarlo::cli
