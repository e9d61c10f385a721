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
// - POST /fs/write of 1 MiB, next to writing, flushing and renaming a file.
//
//   build/release/bench/bench-files [runs]   (default 50)
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "daemon/server.h"
#include "files/path_guard.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/files.h"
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

constexpr const char* kDevice = "bench-phone";
constexpr const char* kToken = "bench-files-admin-token-000000001";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-files: %s\n", what.c_str());
  std::exit(1);
}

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

// The daemon's router in this process, with one paired phone.
class InProcess {
 public:
  explicit InProcess(const std::string& home) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk_, sk_, seed);
    DeviceTable devices;
    DeviceRecord r;
    r.id = kDevice;
    r.createdAt = "2026-01-01T00:00:00Z";
    r.publicKey = base64_encode(pk_, sizeof pk_);
    devices.devices[r.id] = r;
    state_ = std::make_shared<AppState>(kToken, std::move(devices));
    wire_session_services(*state_);
    router_ = std::make_unique<Router>(build_router(state_));
    (void)home;
  }
  ~InProcess() {
    for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
  }

  void start_session(const std::string& id, const std::string& folder) {
    Request req = base("POST", "/admin/sessions");
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    req.headers.add("authorization", std::string("Bearer ") + kToken);
    req.headers.add("content-type", "application/json");
    req.body = nlohmann::json{{"id", id}, {"cwd", folder}}.dump();
    auto r = router_->handle(req);
    if (r.status != 201) die("the session did not start: " + r.body);
  }

  HttpResponse phone(const std::string& method, const std::string& target, std::string body = "",
                     const std::string& signed_path = "") {
    Request req = base(method, target);
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const std::string nonce = "bench-" + std::to_string(++nonce_);
    const std::string message =
        signature_message(method, signed_path.empty() ? target : signed_path, ts, nonce);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_);
    req.headers.add("x-device-id", kDevice);
    req.headers.add("x-timestamp", ts);
    req.headers.add("x-nonce", nonce);
    req.headers.add("x-signature", base64_encode(sig, sizeof sig));
    if (!body.empty()) req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    return router_->handle(req);
  }

 private:
  static Request base(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    return req;
  }
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
  std::uint64_t nonce_ = 0;
};

void print_row(const char* what, double ours_us, double reference_us, const char* reference,
               const char* goal) {
  std::printf("%-40s %10.1f us   %-22s %10.1f us   %6.2fx   goal %s\n", what, ours_us, reference,
              reference_us, ours_us / reference_us, goal);
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  char tmpl[] = "/tmp/qfb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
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
  {
    InProcess daemon(home);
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

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
