// bench-desktop: how fast the desktop program comes up and how much memory
// it holds, under an X server and a session bus of its own.
//
// Over 10 launches: the time from exec to the window "Quarlo" being
// viewable, and to the page's first frame (reported by the test hook, so
// only in a build with -DQUARLO_TEST_HOOKS=ON), each as p50 and p95; then the
// resident memory of the program and of its web process once the page
// shows. Goals: 1 s to the window, 1.5 s to the frame, 80 MB and 250 MB.
// As a reference, `xmessage` from exec to its viewable window.
//
// The page's commands: the round trip of `status_snapshot` from the page to
// the native side and back, p50 and p99 over 1,000 calls in the real engine
// (test hooks only; goal p99 under 5 ms), and `desktop_ipc_harness`
// answering 10,000 lines (goal at least 20,000 calls a second).
//
// The page in Chromium against a fake program (ui/bench/page.mjs): the
// first render after load (goal 300 ms) and the Devices screen with 500
// devices (goal 100 ms).
// Figures are printed; nothing is asserted.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/spawn.h"

namespace {

using namespace quarlo;
using Clock = std::chrono::steady_clock;

constexpr int kLaunches = 10;
constexpr auto kLimit = std::chrono::seconds(60);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-desktop: %s\n", what.c_str());
  std::exit(1);
}

// A helper program that writes one line (a display number, a bus address)
// to a descriptor it is given; its pid and that line.
std::pair<pid_t, std::string> start_printing(std::vector<std::string> argv, const std::string& fd_word_prefix) {
  auto pipe = make_pipe();
  if (!pipe) die(pipe.error());
  SpawnOptions o;
  for (auto& a : argv)
    if (a == "@FD@") a = fd_word_prefix + std::to_string(pipe->write.get());
  o.argv = argv;
  o.keep_fds = {pipe->write.get()};
  o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
  auto pid = spawn_process(o);
  if (!pid) die(argv[0] + ": " + pid.error());
  pipe->write.reset();
  std::string line;
  for (char c;;) {
    pollfd p{pipe->read.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0 || ::read(pipe->read.get(), &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  if (line.empty()) die(argv[0] + " did not start");
  return {*pid, line};
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  (void)wait_exit_status(pid);
}

// Whether a top-level window with this WM_NAME is viewable.
bool viewable(xcb_connection_t* c, xcb_window_t root, const std::string& name) {
  bool found = false;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return false;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) {
      xcb_get_property_reply_t* p = xcb_get_property_reply(
          c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
      if (p) {
        found = std::string(static_cast<const char*>(xcb_get_property_value(p)),
                            static_cast<std::size_t>(xcb_get_property_value_length(p))) == name;
        std::free(p);
      }
    }
    std::free(a);
  }
  std::free(tree);
  return found;
}

template <class F>
std::optional<double> ms_until(Clock::time_point start, F cond) {
  while (!cond()) {
    if (Clock::now() - start > kLimit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The web process the program started (a child named WebKitWebProcess).
std::optional<pid_t> web_process_of(pid_t parent) {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) found = pid;
  }
  ::closedir(d);
  return found;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string figure(const std::vector<double>& v, int runs) {
  char buf[128];
  if (v.empty()) return "no figure";
  std::snprintf(buf, sizeof buf, "p50 %7.1f ms   p95 %7.1f ms   (%zu of %d launches)", percentile(v, 0.5),
                percentile(v, 0.95), v.size(), runs);
  return buf;
}

// 1,000 calls one after the other, after a warm-up; each call's time (ms).
// As a reference, the same for the shell's `app_info`, answered on the main
// thread without the command worker.
constexpr const char* kRoundTrips = R"JS(
  const measure = async (call) => {
    for (let i = 0; i < 100; i++) await call();
    const each = [];
    const start = performance.now();
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      await call();
      each.push(performance.now() - t);
    }
    return { each, total: performance.now() - start };
  };
  return {
    snapshot: await measure(() => quarlo.invoke("status_snapshot")),
    appInfo: await measure(() => quarlo.shell("app_info")),
  };
)JS";

void print_round_trips(const char* what, const json::Json& run) {
  std::vector<double> each;
  for (const auto& ms : run["each"]) each.push_back(ms.get<double>());
  std::printf("%-28s p50 %6.3f ms   p99 %6.3f ms   mean %6.3f ms   (%zu calls)\n", what, percentile(each, 0.5),
              percentile(each, 0.99), run["total"].get<double>() / static_cast<double>(each.size()), each.size());
}

void page_round_trips(std::map<std::string, std::string> env, const std::string& result) {
  ::unlink(result.c_str());
  env["QUARLO_TEST_DESKTOP_SCRIPT"] = kRoundTrips;
  SpawnOptions o;
  o.argv = {QUARLO_DESKTOP_BIN};
  o.env = env;
  o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
  o.new_process_group = true;
  auto pid = spawn_process(o);
  if (!pid) die("quarlo-desktop: " + pid.error());
  const bool done = ms_until(Clock::now(), [&] { return ::access(result.c_str(), F_OK) == 0; }).has_value();
  ::kill(*pid, SIGTERM);
  (void)wait_exit_status(*pid);
  ::kill(-*pid, SIGKILL);
  if (!done) {
    std::printf("status_snapshot round trip   no result\n");
    return;
  }
  auto text = read_file(result);
  auto outcome = json::parse_strict(text && *text ? **text : "");
  if (!outcome || (*outcome)["ok"] != true) {
    std::printf("status_snapshot round trip   failed: %s\n", outcome ? outcome->dump().c_str() : "unreadable");
    return;
  }
  print_round_trips("status_snapshot round trip", (*outcome)["value"]["snapshot"]);
  std::printf("  goal p99 5 ms; the page's clock counts whole milliseconds\n");
  print_round_trips("reference: app_info", (*outcome)["value"]["appInfo"]);
}

// The harness answering 10,000 calls fed on its standard input.
void harness_throughput(const std::string& home) {
  constexpr int kCalls = 10000;
  const std::string input_path = home + "/calls.jsonl";
  std::string input;
  for (int i = 0; i < kCalls; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"status_snapshot\"}\n";
  if (auto w = write_file_atomic(input_path, input, 0600); !w) die(w.error());
  UniqueFd in(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  auto out = make_pipe();
  if (!in.valid() || !out) die("no pipe for the harness");
  auto env = env_snapshot();
  env["HOME"] = home;
  SpawnOptions o;
  o.argv = {QUARLO_IPC_HARNESS};
  o.env = env;
  o.stdin_fd = in.get();
  o.stdout_fd = out->write.get();
  o.stderr_fd = kDevNull;
  const auto start = Clock::now();
  auto pid = spawn_process(o);
  if (!pid) die("desktop_ipc_harness: " + pid.error());
  out->write.reset();
  long lines = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    lines += std::count(buf, buf + n, '\n');
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)wait_exit_status(*pid);
  std::printf("harness, %d calls             %ld answered in %.3f s: %.0f calls a second   goal 20000\n", kCalls, lines,
              seconds, static_cast<double>(lines) / seconds);
}

}  // namespace

// The page's own figures, printed by the node script.
void page_in_chromium() {
  std::fflush(stdout);
  SpawnOptions o;
  o.argv = {QUARLO_NODE, QUARLO_PAGE_BENCH};
  auto env = env_snapshot();
  env["QUARLO_PAGE_DIST"] = QUARLO_PAGE_DIST;
  o.env = std::move(env);
  o.stdin_fd = kDevNull;
  auto pid = spawn_process(o);
  if (!pid) {
    std::printf("the page in Chromium          not measured: %s\n", pid.error().c_str());
    return;
  }
  if (wait_exit_status(*pid) != 0) std::printf("the page in Chromium          the measuring script failed\n");
}

int main() {
  env_init();
  ::signal(SIGPIPE, SIG_IGN);
  auto [xvfb, display_number] =
      start_printing({"Xvfb", "-displayfd", "@FD@", "-nolisten", "tcp", "-screen", "0", "1920x1200x24"}, "");
  const std::string display = ":" + display_number;
  auto [bus, bus_address] = start_printing({"dbus-daemon", "--session", "--nofork", "--nopidfile", "@FD@"},
                                           "--print-address=");
  xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
  if (!x || xcb_connection_has_error(x)) die("cannot reach " + display);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;

  char home_template[] = "/tmp/bench-desktop-XXXXXX";
  if (!::mkdtemp(home_template)) die("no temporary folder");
  const std::string home = home_template;
  const std::string result = home + "/frame.json";

  auto env = env_snapshot();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
    env.erase(name);
  env["DISPLAY"] = display;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  env["GDK_BACKEND"] = "x11";
  env["HOME"] = home;
  env["NO_AT_BRIDGE"] = "1";
  env["QUARLO_TEST_DESKTOP_SCRIPT"] =
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  env["QUARLO_TEST_DESKTOP_RESULT"] = result;
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";

  // The reference: a bare X program.
  std::vector<double> reference;
  for (int i = 0; i < kLaunches; ++i) {
    SpawnOptions o;
    o.argv = {"xmessage", "reference"};
    o.env = env;
    o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
    const auto start = Clock::now();
    auto pid = spawn_process(o);
    if (!pid) break;
    if (auto ms = ms_until(start, [&] { return viewable(x, root, "xmessage"); })) reference.push_back(*ms);
    ::kill(*pid, SIGKILL);
    (void)wait_exit_status(*pid);
    ms_until(Clock::now(), [&] { return !viewable(x, root, "xmessage"); });
  }

  std::vector<double> mapped, frame, desktop_mb, web_mb;
  for (int i = 0; i < kLaunches; ++i) {
    ::unlink(result.c_str());
    SpawnOptions o;
    o.argv = {QUARLO_DESKTOP_BIN};
    o.env = env;
    o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
    o.new_process_group = true;
    const auto start = Clock::now();
    auto pid = spawn_process(o);
    if (!pid) die("quarlo-desktop: " + pid.error());
    if (auto ms = ms_until(start, [&] { return viewable(x, root, "Quarlo"); })) mapped.push_back(*ms);
#ifdef QUARLO_TEST_HOOKS
    if (auto ms = ms_until(start, [&] { return ::access(result.c_str(), F_OK) == 0; })) frame.push_back(*ms);
#endif
    // Memory once the page shows and has settled a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    desktop_mb.push_back(static_cast<double>(rss_kb(*pid)) / 1024.0);
    if (auto web = web_process_of(*pid)) web_mb.push_back(static_cast<double>(rss_kb(*web)) / 1024.0);
    ::kill(*pid, SIGTERM);
    (void)wait_exit_status(*pid);
    ::kill(-*pid, SIGKILL);
    ms_until(Clock::now(), [&] { return !viewable(x, root, "Quarlo"); });
  }

  std::printf("quarlo-desktop, %d launches on Xvfb\n", kLaunches);
  std::printf("exec to window viewable     %s   goal 1000 ms\n", figure(mapped, kLaunches).c_str());
#ifdef QUARLO_TEST_HOOKS
  std::printf("exec to first page frame    %s   goal 1500 ms\n", figure(frame, kLaunches).c_str());
#else
  std::printf("exec to first page frame    needs a build with -DQUARLO_TEST_HOOKS=ON\n");
#endif
  std::printf("reference: xmessage to window viewable   %s\n", figure(reference, kLaunches).c_str());
  std::printf("resident memory, desktop    p50 %6.1f MB   max %6.1f MB   goal 80 MB\n", percentile(desktop_mb, 0.5),
              desktop_mb.empty() ? 0.0 : *std::max_element(desktop_mb.begin(), desktop_mb.end()));
  std::printf("resident memory, web process p50 %6.1f MB  max %6.1f MB   goal 250 MB\n", percentile(web_mb, 0.5),
              web_mb.empty() ? 0.0 : *std::max_element(web_mb.begin(), web_mb.end()));

#ifdef QUARLO_TEST_HOOKS
  page_round_trips(env, result);
#else
  std::printf("status_snapshot round trip   needs a build with -DQUARLO_TEST_HOOKS=ON\n");
#endif
  harness_throughput(home);
  page_in_chromium();

  xcb_disconnect(x);
  stop(bus);
  stop(xvfb);
  std::filesystem::remove_all(home);
  return 0;
}
