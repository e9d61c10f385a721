// Self-update costs. Verification of a 100 MiB archive against a minisign
// signature (prehashed and legacy, signed by Debian's `minisign`), next to
// `sha256sum` of the same file in the same run; and, measured first so no
// earlier buffer counts, the peak memory of downloading that archive from a
// loopback TLS server and verifying it, as an install does before it unpacks.
// With the desktop library: the desktop's install in place of a package of
// that size (download, verification, unpacking beside the application
// folder, the swap), each step timed, and the whole install's peak memory
// growth. Prints figures, asserts nothing.
// Needs `minisign` and /usr/bin/python3 with python3-cryptography.
//
//   build/release/bench/bench-update [MiB=100]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/update_install.h"
#include "lib/cloud_http.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "lib/spawn.h"
#ifdef QUARLO_BENCH_DESKTOP_INSTALL
#include "quarlo-desktop/src/lib/update/update_install.h"
#endif

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void must_run(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.stdin_fd = kDevNull;
  auto r = run_capture(o, std::chrono::minutes(5), true);
  if (!r || r->exit_status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->out.c_str() : r.error().c_str());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

long peak_kib() { return status_kib("VmHWM:"); }

#ifdef QUARLO_BENCH_DESKTOP_INSTALL
// The package: the application folder with `mib` MiB of incompressible data.
void make_desktop_package(const std::string& dir, std::size_t mib) {
  const std::string top = dir + "/desktop/quarlo-desktop-1.0.0";
  must_run({"mkdir", "-p", top + "/resources", dir + "/app/Quarlo/resources"});
  for (const std::string& folder : {top, dir + "/app/Quarlo"}) {
    std::ofstream(folder + "/quarlo-desktop") << "#!/bin/sh\n";
    std::ofstream(folder + "/resources/quarlo") << "#!/bin/sh\necho 'quarlo 1.0.0'\n";
    must_run({"chmod", "755", folder + "/quarlo-desktop", folder + "/resources/quarlo"});
  }
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(top + "/resources/payload.bin", std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      random_fill(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  must_run({"tar", "-czf", dir + "/files/desktop.tar.gz", "-C", dir + "/desktop", "quarlo-desktop-1.0.0"});
  must_run({"minisign", "-S", "-s", dir + "/k.sec", "-m", dir + "/files/desktop.tar.gz", "-x", dir + "/desktop.sig",
            "-t", "timestamp:1\tfile:" + desktop::desktop_archive_name("1.0.0")});
}

// The steps one by one, then the whole install (from a clean peak).
void measure_desktop_install(const std::string& dir, const std::string& url, const std::string& key) {
  desktop::InstallSettings settings;
  settings.trusted_key = key;
  settings.app_dir = dir + "/app/Quarlo";
  settings.running_version = "0.0.1";
  settings.ca_file = dir + "/ca.pem";
  const std::string signature = read_all(dir + "/desktop.sig");
  const double size_mb = static_cast<double>(read_all(dir + "/files/desktop.tar.gz").size()) / 1e6;

  auto t = Clock::now();
  auto archive = download_update(url, {"quarlo-bench", std::chrono::minutes(5), kMaxUpdateBytes, settings.ca_file});
  const double download_s = seconds_since(t);
  if (!archive) {
    std::fprintf(stderr, "desktop download failed: %s\n", archive.error().c_str());
    return;
  }
  t = Clock::now();
  auto refused = verify_update(key, signature, *archive, desktop::desktop_archive_name("1.0.0"));
  const double verify_s = seconds_since(t);
  t = Clock::now();
  auto staged = stage_package(dir + "/app/.Quarlo.new-0", *archive, "1.0.0", desktop::desktop_package_layout(), {});
  const double stage_s = seconds_since(t);
  archive->clear();
  archive->shrink_to_fit();
  t = Clock::now();
  must_run({"mv", dir + "/app/Quarlo", dir + "/app/.Quarlo.old-0"});
  must_run({"mv", dir + "/app/.Quarlo.new-0", dir + "/app/Quarlo"});
  const double swap_s = seconds_since(t);
  std::printf("desktop package    %8.1f MB%s%s\n", size_mb, refused ? (", refused: " + *refused).c_str() : "",
              staged ? "" : (", not staged: " + staged.error()).c_str());
  std::printf("  download         %8.3f s\n  verify           %8.3f s\n  unpack and check %8.3f s\n"
              "  swap (2 x mv)    %8.3f s (the install renames in-process)\n",
              download_s, verify_s, stage_s, swap_s);
  must_run({"rm", "-rf", dir + "/app/.Quarlo.old-0"});

  // The whole install, its peak counted from here (goals: < 5 s, growth <
  // 2.5 x the package).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = status_kib("VmRSS:");
  t = Clock::now();
  auto refusal = desktop::install_update({"1.0.0", url, signature, std::nullopt}, settings);
  const double install_s = seconds_since(t);
  const double growth_mib = static_cast<double>(peak_kib() - rss_before) / 1024.0;
  std::printf("desktop install    %8.3f s, peak growth %.1f MiB (%.2f x the package)%s\n", install_s, growth_mib,
              growth_mib * 1048576.0 / 1e6 / size_mb,
              refusal ? (" — refused: " + refusal->detail).c_str() : "");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/tmp/quarlo-bench-update-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/files/pkg.tar.gz";
  must_run({"mkdir", "-p", dir + "/files"});
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      random_fill(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string name = expected_archive_name("1.0.0");
  const std::string comment = "timestamp:1\tfile:" + name;
  must_run({"minisign", "-G", "-W", "-p", dir + "/k.pub", "-s", dir + "/k.sec"});
  must_run({"minisign", "-S", "-s", dir + "/k.sec", "-m", file, "-x", dir + "/pre.sig", "-t", comment});
  must_run({"minisign", "-S", "-l", "-s", dir + "/k.sec", "-m", file, "-x", dir + "/leg.sig", "-t",
            comment});
  const std::string key = base64_encode(read_all(dir + "/k.pub"));
#ifdef QUARLO_BENCH_DESKTOP_INSTALL
  make_desktop_package(dir, mib);
#endif
  const double size_mb = static_cast<double>(mib) * 1048576.0 / 1e6;

  // The download: peak memory of this process over it and the verification.
  SpawnOptions server;
  server.argv = {"/usr/bin/python3", std::string(QUARLO_SOURCE_DIR) +
                                         "/quarlo-core/tests/clients/update_file_server.py",
                 dir};
  server.stdin_fd = kDevNull;
  auto pid = spawn_process(server);
  if (!pid) return 1;
  std::string port;
  for (int i = 0; i < 300 && port.empty(); ++i) {
    port = read_all(dir + "/port");
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long before = peak_kib();
  HttpGetOptions options;
  options.user_agent = "quarlo-bench";
  options.timeout = std::chrono::minutes(5);
  options.max_body = kMaxUpdateBytes;
  options.ca_file = dir + "/ca.pem";
  auto t = Clock::now();
  auto reply = http_get("https://127.0.0.1:" + port + "/pkg.tar.gz", options);
  double s = seconds_since(t);
  if (!reply) {
    std::fprintf(stderr, "download failed: %s\n", reply.error().text.c_str());
  } else {
    auto refused = verify_update(key, read_all(dir + "/pre.sig"), reply->body, name);
    std::printf("download %zu MiB   %8.1f MB/s, %s\n", mib, size_mb / s,
                refused ? refused->c_str() : "verified");
    std::printf("peak memory        %8.1f MiB (before the download %.1f MiB)\n", peak_kib() / 1024.0,
                before / 1024.0);
  }
#ifdef QUARLO_BENCH_DESKTOP_INSTALL
  if (reply) {
    reply->body.clear();
    reply->body.shrink_to_fit();
  }
  measure_desktop_install(dir, "https://127.0.0.1:" + port + "/desktop.tar.gz", key);
#endif
  ::kill(*pid, SIGTERM);
  (void)wait_exit_status(*pid);

  {
    const std::string data = read_all(file);
    for (const char* kind : {"pre", "leg"}) {
      const std::string sig = read_all(dir + "/" + kind + ".sig");
      auto t = Clock::now();
      auto refused = verify_update(key, sig, data, name);
      double s = seconds_since(t);
      std::printf("verify %-9s %8.1f MB/s%s\n", kind[0] == 'p' ? "prehashed" : "legacy", size_mb / s,
                  refused ? (" (refused: " + *refused + ")").c_str() : "");
    }
    auto t = Clock::now();
    must_run({"sha256sum", file});
    std::printf("sha256sum          %8.1f MB/s (reference, a process reading the file)\n",
                size_mb / seconds_since(t));
  }

  must_run({"rm", "-rf", dir});
  return 0;
}
