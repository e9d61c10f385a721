#include "session_backend/end_all.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/home.h"
#include "lib/files.h"
#include "platform/peer_cred.h"
#include "foundation/run_dir.h"
#include "session_host/host_log.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"
#include "session_host/client.h"

namespace quarlo {
namespace {

enum class Outcome { kEnded, kGone, kLeft };

bool is_session_key(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The host sockets of one run directory: `*.sock` entries of its `h` folder
// that are sockets (links not followed) of this user.
std::vector<std::string> host_sockets(const std::string& run_dir, uid_t uid) {
  std::vector<std::string> out;
  const std::string h = path_join(run_dir, "h");
  auto dir = DirListing::open(h);
  if (!dir) return out;
  while (auto entry = next_dir_entry(*dir)) {
    const std::string name = *entry;
    if (!has_suffix(name, ".sock") || name.size() == 5) continue;
    const std::string path = path_join(h, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) continue;
    out.push_back(path);
  }
  return out;
}

Outcome end_one(const std::string& socket, uid_t uid) {
  const std::string name = file_name(socket);
  if (!is_session_key(std::string_view(name).substr(0, name.size() - 5))) return Outcome::kLeft;
  {
    auto fd = unix_connect(socket);
    if (!fd) {
      const IoError& e = fd.error();
      if (e.kind == IoError::Kind::kOs && e.os_errno == ECONNREFUSED)
        return reap_stale_socket(socket) ? Outcome::kGone : Outcome::kLeft;
      if (e.kind == IoError::Kind::kOs && e.os_errno == ENOENT) return Outcome::kGone;
      return Outcome::kLeft;
    }
    auto peer = getpeereid(fd->get());
    if (!peer || peer->uid != uid) return Outcome::kLeft;
  }
  auto welcome = probe_host(socket);
  if (!welcome) return Outcome::kLeft;
  // Only the host this socket's name belongs to is ended through it.
  const std::string run_dir = parent_path(parent_path(socket));
  if (session_socket_path(run_dir, welcome->id) != socket) return Outcome::kLeft;
  SizePins own_pins;
  return kill_session(own_pins, welcome->id) ? Outcome::kEnded : Outcome::kLeft;
}

void remove_if_empty_of_hosts(const std::string& run_dir, uid_t uid, EndAllReport& report) {
  if (!host_sockets(run_dir, uid).empty()) return;
  const std::string h = path_join(run_dir, "h");
  if (auto dir = DirListing::open(h)) {
    std::vector<std::string> locks;
    while (auto entry = next_dir_entry(*dir)) {
      const std::string name = *entry;
      constexpr std::string_view kLockSuffix = ".sock.lock";
      if (name.size() != 12 + kLockSuffix.size() || !has_suffix(name, kLockSuffix) ||
          !is_session_key(std::string_view(name).substr(0, 12)))
        continue;
      locks.push_back(path_join(h, name));
    }
    for (const auto& lock : locks) {
      struct stat st {};
      if (::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(lock.c_str());
    }
  }
  (void)::rmdir(h.c_str());
  if (::rmdir(run_dir.c_str()) == 0) report.removed.push_back(run_dir);
}

}  // namespace

EndAllReport end_all_sessions() {
  EndAllReport report;
  auto env = run_dir_env();
  if (!env) return report;
  const uid_t uid = env->uid;

  std::vector<std::string> dirs;
  for (auto& d : run_dirs_to_scan(*env))
    if (is_private_dir(d, uid) && is_private_dir(path_join(d, "h"), uid)) dirs.push_back(d);

  std::vector<std::string> sockets;
  for (const auto& d : dirs)
    for (auto& s : host_sockets(d, uid)) sockets.push_back(std::move(s));

  std::vector<Outcome> outcomes(sockets.size(), Outcome::kLeft);
  for (std::size_t start = 0; start < sockets.size(); start += kEndAllBatch) {
    const std::size_t end = std::min(sockets.size(), start + kEndAllBatch);
    std::vector<std::thread> batch;
    for (std::size_t i = start; i < end; ++i) {
      try {
        batch.emplace_back([&, i] {
          try {
            outcomes[i] = end_one(sockets[i], uid);
          } catch (...) {
            outcomes[i] = Outcome::kLeft;
          }
        });
      } catch (const std::system_error&) {
        outcomes[i] = Outcome::kLeft;  // no thread to be had
      }
    }
    for (auto& t : batch) t.join();
  }
  for (auto o : outcomes) {
    if (o == Outcome::kEnded) ++report.ended;
    if (o == Outcome::kLeft) ++report.left;
  }

  for (const auto& d : dirs) remove_if_empty_of_hosts(d, uid, report);
  if (report.left == 0) {
    const std::string run_json = path_join(path_join(env->home, ".quarlo"), "run.json");
    if (::unlink(run_json.c_str()) == 0) report.removed.push_back(run_json);
  }
  log_host_event("uninstall", std::nullopt,
                 {{"ended", report.ended}, {"forced", report.forced}, {"left", report.left}});
  return report;
}

}  // namespace quarlo
