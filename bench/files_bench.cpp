// The phone's file routes, measured next to the plain system calls that do
// the same work, in the same run:
//
// - GET /fs/list of a folder of 10,000 entries through the in-process router
//   (authentication, the file request context asking a real session host,
//   the path guard, the listing and its JSON), next to opendir, fstatat and
//   a sort of the same folder;
// - resolve_in_root of a plain file, next to one realpath;
// - the hard-link search with its budget spent (4096 entries read), next to
//   a plain readdir of as many entries;
// - GET /fs/read of a 2 MiB text file, next to reading and hashing it;
// - POST /fs/write of 1 MiB, next to writing, flushing and renaming a file;
// - from a real `quarlo server` over loopback: a 256 MiB file downloaded in
//   1 MiB chunks on one connection, next to nginx answering Range requests
//   of the same size on one connection (in turn, medians of 5); and 32
//   downloaders of one 64 MiB file at once, with the growth of the daemon's
//   resident memory;
// - GET /fs/diff of one 64 MiB new file in a repository, then eight of them
//   at once from as many connections, with the daemon's peak resident
//   memory;
// - a 25 MiB upload to a real daemon, next to writing the file here; and one
//   sweep over 100 session folders of 100 files each, next to listing them.
//
// Every process it starts is ended, and the last line says so.
//
//   build/release/bench/bench-files [runs] [downloads]   (default 50; "downloads": those alone)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "bench_basics.h"
#include "download_measure.h"
#include "nginx_peer.h"
#include "daemon/server.h"
#include "files/path_guard.h"
#include "router_harness.h"
#include "files/uploads.h"
#include "files/uploads_sweep.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "server/app_state.h"
#include "server/router.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::InProcess;
using bench::kDevice;
using bench::PhoneKey;
using bench::signed_by;

using bench::die;

// Median of `runs` timings of `f`, in microseconds.
double median_us(int runs, const std::function<void()>& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void write_whole(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !write_all(fd.get(), data.data(), data.size())) die("cannot write " + path);
}

void empty_files(const std::string& folder, int count, const char* prefix) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    UniqueFd fd(::open((folder + "/" + prefix + std::to_string(i)).c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) die("cannot create a file in " + folder);
  }
}

using Reply = bench::HttpReply;
using Connection = bench::HttpConnection;

// A real `quarlo server` with the bench's phone paired.
class RealDaemon {
 public:
  RealDaemon(const std::string& home, const PhoneKey& key) : key_(key) {
    nlohmann::json records = nlohmann::json::array();
    records.push_back({{"id", kDevice},
                       {"label", kDevice},
                       {"createdAt", "2026-01-01T00:00:00Z"},
                       {"publicKey", base64_encode(key.pk, sizeof key.pk)}});
    fs::create_directories(home + "/.quarlo");
    fs::permissions(home + "/.quarlo", fs::perms::owner_all);
    write_whole(home + "/.quarlo/device-keys.json", records.dump());

    port_ = bench::free_port();
    auto vars = env_snapshot();
    vars["HOME"] = home;
    vars["QUARLO_BIND_HOST"] = "127.0.0.1";
    auto out = make_pipe();
    if (!out) die("pipe");
    SpawnOptions opts;
    opts.argv = {QUARLO_BIN, "server", "--port", std::to_string(port_)};
    opts.env = vars;
    opts.stdin_fd = kDevNull;
    opts.stdout_fd = out->write.get();
    opts.stderr_fd = kDevNull;
    auto pid = spawn_process(opts);
    if (!pid) die("quarlo server: " + pid.error());
    pid_ = *pid;
    out->write.reset();
    std::string line;
    char c;
    while (line.find("listening on") == std::string::npos && ::read(out->read.get(), &c, 1) == 1)
      line += c;
    if (line.find("listening on") == std::string::npos) die("the daemon did not start");
    std::thread([fd = std::move(out->read)] {
      char buf[4096];
      while (::read(fd.get(), buf, sizeof buf) > 0) {
      }
    }).detach();
    auto token = read_file(home + "/.quarlo/token");
    if (!token || !*token) die("no admin token");
    token_ = **token;
    while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back()))) token_.pop_back();
  }
  ~RealDaemon() {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_status(pid_);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  void start_session(const std::string& id, const std::string& folder) {
    Connection c(port_);
    auto r = c.request("POST", "/admin/sessions",
                       {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                       nlohmann::json{{"id", id}, {"cwd", folder}}.dump());
    if (r.status != 201) die("the session did not start: " + r.body);
  }
  void end_session(const std::string& id) {
    Connection c(port_);
    (void)c.request("DELETE", "/admin/sessions/" + id, {{"Authorization", "Bearer " + token_}});
  }
  Reply phone(Connection& c, const std::string& method, const std::string& target,
              const std::string& signed_path, std::string_view body = {},
              const char* content_type = nullptr) {
    auto headers = signed_by(key_.sk, method, signed_path);
    if (content_type) headers.emplace_back("Content-Type", content_type);
    return c.request(method, target, headers, body);
  }

 private:
  const PhoneKey& key_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
std::uint64_t status_kb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

void print_row(const char* what, double ours_us, double reference_us, const char* reference,
               const char* goal) {
  std::printf("%-40s %10.1f us   %-22s %10.1f us   %6.2fx   goal %s\n", what, ours_us, reference,
              reference_us, ours_us / reference_us, goal);
}

void sparse_free_file(const std::string& path, std::uint64_t size) {
  // Real bytes, not a hole: a hole reads as zeros without touching the disk.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const std::string block(1 << 20, 'd');
  for (std::uint64_t done = 0; done < size; done += block.size())
    if (!fd || !write_all(fd.get(), block.data(), block.size())) die("cannot write " + path);
}

// Bytes per second, in MB/s.
double mb_per_s(std::uint64_t bytes, double us) { return bytes / us; }

// A 256 MiB file fetched in 1 MiB pieces on one connection: from the
// daemon's /fs/download and from nginx with Range requests of the same
// size, in turn, medians of `runs`; then 32 downloaders of one file at once.
void bench_downloads(const std::string& home, const PhoneKey& key, int runs) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string d = home + "/dl";
  fs::create_directories(d);
  sparse_free_file(d + "/big.bin", 256 * kMiB);
  sparse_free_file(d + "/shared.bin", 64 * kMiB);

  {
    RealDaemon daemon(home, key);
    std::optional<bench::NginxPeer> started;
    try {
      started.emplace(d);
    } catch (const std::exception& e) {
      die(e.what());
    }
    bench::NginxPeer& nginx = *started;
    daemon.start_session("dl", d);
    auto fetch = [&](Connection& conn, const std::string& file, std::uint64_t size) {
      for (std::uint64_t off = 0; off < size; off += kMiB) {
        const std::string target = bench::download_target("dl", file, off);
        auto r = daemon.phone(conn, "GET", target, target);
        if (r.status != 200 || r.body.size() != kMiB) die("download: " + std::to_string(r.status));
      }
    };
    Connection c(daemon.port());
    Connection n(nginx.port());
    auto ranged = [&](std::uint64_t off) {
      auto r = n.request("GET", "/big.bin",
                         {{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + kMiB - 1)}});
      if (r.status != 206) die("nginx answered " + std::to_string(r.status));
      return std::move(r.body);
    };
    const auto ours = bench::direct_download(c, key.sk, kDevice, "dl", "big.bin");
    const auto m = bench::compare_downloads(ours, ranged, 256 * kMiB, runs);
    std::printf("%-40s %10.1f MB/s %-22s %10.1f MB/s %6.2fx   goal >= 0.6x\n",
                "download 256 MiB in 1 MiB chunks", m.ours, "   nginx, 1 MiB Ranges", m.peer,
                m.ratio());

    // 32 downloaders of one file: the peak resident memory they add.
    const std::uint64_t before_kb = status_kb(daemon.pid(), "VmRSS");
    {
      std::ofstream reset("/proc/" + std::to_string(daemon.pid()) + "/clear_refs");
      reset << "5";  // starts the peak (VmHWM) afresh
    }
    auto t0 = Clock::now();
    std::vector<std::thread> downloaders;
    for (int i = 0; i < 32; ++i)
      downloaders.emplace_back([&] {
        Connection own(daemon.port());
        fetch(own, "shared.bin", 64 * kMiB);
      });
    for (auto& t : downloaders) t.join();
    const double all = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    const std::uint64_t peak_kb = status_kb(daemon.pid(), "VmHWM");
    std::printf("%-40s %10.1f MB/s in all; resident memory %llu -> peak %llu kB: +%.1f MiB "
                "(goal < 24 MiB)\n",
                "32 downloaders of one 64 MiB file", mb_per_s(32 * 64 * kMiB, all),
                static_cast<unsigned long long>(before_kb), static_cast<unsigned long long>(peak_kb),
                (static_cast<double>(peak_kb) - static_cast<double>(before_kb)) / 1024.0);
    daemon.end_session("dl");
  }
}

// Diffs of large files built at once: the daemon builds only a few at a
// time and holds each reply until it is sent, so its peak resident memory
// stays near that of a few replies, however many phones ask.
void bench_diffs(const std::string& home, const PhoneKey& key) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr int kAtOnce = 8;
  const std::string d = home + "/diffs";
  fs::create_directories(d);
  SpawnOptions init;
  init.argv = {"git", "-C", d, "init", "-q"};
  if (auto r = run_capture(init, std::chrono::seconds(30), true); !r || r->exit_status != 0)
    die("git init");
  std::string block;
  for (int i = 0; block.size() < kMiB; ++i)
    block += "line " + std::to_string(i) + " of a large file that changed a great deal\n";
  block.resize(kMiB);
  block.back() = '\n';
  for (int f = 0; f < kAtOnce; ++f) {
    UniqueFd fd(::open((d + "/f" + std::to_string(f) + ".txt").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (int m = 0; m < 64; ++m)
      if (!fd || !write_all(fd.get(), block.data(), block.size())) die("cannot write a diff's file");
  }

  RealDaemon daemon(home, key);
  daemon.start_session("df", d);
  auto diff = [&](Connection& conn, int f) {
    const std::string target = "/fs/diff?session=df&path=f" + std::to_string(f) + ".txt";
    auto r = daemon.phone(conn, "GET", target, target);
    if (r.status != 200 || r.body.size() < 64 * kMiB) die("diff: " + std::to_string(r.status));
  };
  auto reset_peak = [&] {
    std::ofstream reset("/proc/" + std::to_string(daemon.pid()) + "/clear_refs");
    reset << "5";
  };
  const std::uint64_t before_kb = status_kb(daemon.pid(), "VmRSS");
  reset_peak();
  auto t0 = Clock::now();
  {
    Connection one(daemon.port());
    diff(one, 0);
  }
  const double alone_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::uint64_t alone_kb = status_kb(daemon.pid(), "VmHWM");
  reset_peak();
  t0 = Clock::now();
  std::vector<std::thread> phones;
  for (int f = 0; f < kAtOnce; ++f)
    phones.emplace_back([&, f] {
      Connection own(daemon.port());
      diff(own, f);
    });
  for (auto& t : phones) t.join();
  const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::uint64_t peak_kb = status_kb(daemon.pid(), "VmHWM");
  std::printf("%-40s %10.1f ms   resident memory %llu kB before, peak %llu kB\n",
              "GET /fs/diff of one 64 MiB new file", alone_ms,
              static_cast<unsigned long long>(before_kb), static_cast<unsigned long long>(alone_kb));
  std::printf("%-40s %10.1f ms   peak %llu kB = %.1f MiB, %.2fx one diff's   goal < 300 MB\n",
              "8 of them at once", all_ms, static_cast<unsigned long long>(peak_kb),
              static_cast<double>(peak_kb) / 1024.0,
              static_cast<double>(peak_kb) / static_cast<double>(std::max<std::uint64_t>(alone_kb, 1)));
  daemon.end_session("df");
}

void bench_uploads(const std::string& home, const PhoneKey& key, int runs) {
  const std::string w = home + "/up";
  fs::create_directories(w);
  RealDaemon daemon(home, key);
  daemon.start_session("up", w);
  const std::string body(25 << 20, 'u');
  Connection c(daemon.port());
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const std::string target = "/fs/upload?session=up&name=big.bin";
    const auto t0 = Clock::now();
    auto r = daemon.phone(c, "POST", target, target, body, "application/octet-stream");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) die("POST /fs/upload: " + std::to_string(r.status) + " " + r.body);
    // Each run its own room: the quota holds ten of these.
    const std::string all = "/fs/uploads?session=up";
    (void)daemon.phone(c, "DELETE", all, all);
  }
  std::sort(us.begin(), us.end());
  const double upload = us[us.size() / 2];
  const double raw = median_us(runs, [&] { write_whole(w + "/plain-big.bin", body); });
  print_row("POST /fs/upload, 25 MiB (real daemon)", upload, raw, "write here", "< 150 ms");
  // The part the uploads module adds to that: the quota sum and the write.
  const double save = median_us(runs, [&] {
    auto saved = save_upload(home + "/bench-uploads", "up", "big.bin", body, "P");
    if (!saved) die("save_upload");
    fs::remove(*saved);
  });
  print_row("  of which save_upload", save, raw, "write here", "");
  daemon.end_session("up");

  // 100 folders of 100 files, all young, none ended: the sweep reads all
  // and removes nothing.
  const std::string root = home + "/sweep-uploads";
  for (int f = 0; f < 100; ++f) empty_files(root + "/s" + std::to_string(f), 100, "u");
  const SweepSessions sessions{std::vector<std::string>{}, {}};
  (void)sweep_uploads(root, sessions, std::chrono::system_clock::now());  // the first sweep
  const double sweep = median_us(runs, [&] {
    if (sweep_uploads(root, sessions, std::chrono::system_clock::now()) != 0) die("the sweep removed files");
  });
  const double listing = median_us(runs, [&] {
    for (int f = 0; f < 100; ++f) {
      DIR* d = ::opendir((root + "/s" + std::to_string(f)).c_str());
      while (auto* e = ::readdir(d)) {
        struct stat st {};
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      }
      ::closedir(d);
    }
  });
  print_row("one sweep, 100 folders of 100 files", sweep, listing, "readdir+fstatat", "< 250 ms");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  char tmpl[] = "/tmp/qfb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  env_set("GIT_CONFIG_NOSYSTEM", "1");
  env_set("SHELL", "/bin/sh");
  env_set("QUARLO_SESSION_HOST_BIN", QUARLO_BIN);
  for (const char* v : {"QUARLO_ALLOWED_ROOTS", "QUARLO_CWD_ROOT"}) env_unset(v);

  const std::string big = home + "/big";
  empty_files(big, 10000, "entry-");
  const std::string w = home + "/w";
  fs::create_directories(w);
  {
    UniqueFd fd(::open((w + "/plain.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd other(::open((w + "/linked.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  // Two names for one file: the guard searches the data directory for it.
  if (::link((w + "/linked.txt").c_str(), (w + "/linked-2.txt").c_str()) != 0) die("link");
  empty_files(home + "/.quarlo/junk", 5000, "j");

  std::printf("bench-files: median of %d runs each\n\n", runs);
  const PhoneKey key;
  // "bench-files N downloads": the downloads alone, for profiling them.
  if (argc > 2 && std::string_view(argv[2]) == "downloads") {
    bench_downloads(home, key, std::max(1, std::min(runs, 5)));
    bench::report_processes_ended(home, "daemons, their session hosts, nginx");
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }
  {
    InProcess daemon(key);
    daemon.start_session("bench", big);
    // Settle the file system caches and the session host first.
    for (int i = 0; i < 10; ++i) (void)daemon.phone("GET", "/fs/list?session=bench");
    const double listing = median_us(runs, [&] {
      auto r = daemon.phone("GET", "/fs/list?session=bench");
      if (r.status != 200) die("GET /fs/list: " + r.body);
    });
    const double raw = median_us(runs, [&] {
      DIR* d = ::opendir(big.c_str());
      std::vector<std::pair<std::string, std::uint64_t>> names;
      while (auto* e = ::readdir(d)) {
        struct stat st {};
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
        names.emplace_back(e->d_name, st.st_size);
      }
      ::closedir(d);
      std::sort(names.begin(), names.end());
    });
    print_row("GET /fs/list, 10,000 entries (router)", listing, raw, "opendir+fstatat+sort", "< 40 ms");

    daemon.start_session("files", w);
    const std::string text(2 << 20, 't');
    write_whole(w + "/two.txt", text);
    const double read = median_us(runs, [&] {
      auto r = daemon.phone("GET", "/fs/read?session=files&path=two.txt");
      if (r.status != 200) die("GET /fs/read: " + r.body);
    });
    const double raw_read = median_us(runs, [&] {
      auto data = read_file(w + "/two.txt");
      if (!data || !*data) die("read");
      (void)sha256_hex(**data);
    });
    print_row("GET /fs/read, 2 MiB of text (router)", read, raw_read, "read+sha256", "< 10 ms");

    // One download request without the network: where a request's time goes.
    write_whole(w + "/piece.bin", std::string(1 << 20, 'p'));
    const double piece = median_us(runs, [&] {
      auto r = daemon.phone("GET", "/fs/download?session=files&path=piece.bin");
      if (r.status != 200) die("GET /fs/download: " + r.body);
    });
    const double raw_piece = median_us(runs, [&] {
      auto data = read_file(w + "/piece.bin");
      if (!data || !*data) die("read");
    });
    print_row("GET /fs/download, 1 MiB (router)", piece, raw_piece, "read", "");

    const std::string body = nlohmann::json{{"session", "files"},
                                            {"path", "one.txt"},
                                            {"content", std::string(1 << 20, 'o')}}
                                 .dump();
    write_whole(w + "/one.txt", "");
    const double write = median_us(runs, [&] {
      auto r = daemon.phone("POST", "/fs/write", body, "/fs/write");
      if (r.status != 200) die("POST /fs/write: " + r.body);
    });
    const std::string content(1 << 20, 'o');
    const double raw_write = median_us(runs, [&] {
      if (!write_file_atomic(w + "/plain-one.txt", content, 0644)) die("write");
    });
    print_row("POST /fs/write, 1 MiB (router)", write, raw_write, "write+fsync+rename", "< 30 ms");
  }

  const double resolve = median_us(runs * 20, [&] {
    if (!resolve_in_root(w, "plain.txt")) die("resolve_in_root refused a plain file");
  });
  const double realpath_us = median_us(runs * 20, [&] { (void)canonical_path(w + "/plain.txt"); });
  print_row("resolve_in_root of a plain file", resolve, realpath_us, "realpath", "< 50 us");

  struct stat st {};
  ::stat((w + "/linked.txt").c_str(), &st);
  const FileIdentity linked{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const double search = median_us(runs, [&] {
    if (tree_holds_file(home + "/.quarlo", linked) != TreeSearch::kBudgetSpent)
      die("the search did not spend its budget");
  });
  const double readdir_us = median_us(runs, [&] {
    DIR* d = ::opendir((home + "/.quarlo/junk").c_str());
    for (int i = 0; i < 4096 && ::readdir(d); ++i) {
    }
    ::closedir(d);
  });
  print_row("hard-link search, budget of 4096 spent", search, readdir_us, "readdir of 4096", "< 5 ms");

  bench_downloads(home, key, std::max(1, std::min(runs, 5)));
  bench_diffs(home, key);
  bench_uploads(home, key, std::max(1, runs / 5));
  bench::report_processes_ended(home, "daemons, their session hosts, nginx");

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
