#include "foundation/run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/digest.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "platform/fs_type.h"

namespace quarlo {
namespace {

std::string dot_quarlo(const std::string& home) { return path_join(home, ".quarlo"); }

bool same_path(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string out;
    for (char c : s) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out.push_back(c);
    }
    return out;
  };
  return norm(a) == norm(b);
}

void record_run_json(const std::string& home, const std::string& dir) {
  std::string data = dot_quarlo(home);
  std::string tmp = path_join(data, "run.json." + std::to_string(::getpid()));
  std::string target = path_join(data, "run.json");
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  nlohmann::json j = {{"dir", utf8_lossy(dir)}};
  std::string text = j.dump();
  if (!write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<RunDirEnv> run_dir_env() {
  auto home = env_get_nonempty("HOME");
  if (!home) return std::nullopt;
  RunDirEnv env;
  env.home = *home;
  env.tmpdir = env_get_nonempty("TMPDIR");
  env.uid = static_cast<std::uint32_t>(::getuid());
  return env;
}

std::string home_hash(std::string_view home) {
  auto d = sha256_digest(home);
  return hex_lower(d.data(), 4);
}

std::vector<std::string> run_dir_candidates(const RunDirEnv& env) {
  std::string h = home_hash(env.home);
  std::vector<std::string> out;
  out.push_back(path_join(dot_quarlo(env.home), "run"));
  if (env.tmpdir && !env.tmpdir->empty()) out.push_back(path_join(*env.tmpdir, "quarlo-" + h));
  out.push_back("/tmp/quarlo-" + std::to_string(env.uid) + "-" + h);
  return out;
}

namespace {

// What run.json said, with the identity of the file it was read from. Store
// files are replaced by rename and a write in place changes the change
// time, so an equal identity means the same text.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct RunJsonMemo {
  std::mutex mu;
  std::string path;
  FileIdentity identity;
  std::optional<std::string> dir;
};

RunJsonMemo& run_json_memo() {
  static RunJsonMemo* memo = new RunJsonMemo;  // never destroyed: pool threads ask until exit
  return *memo;
}

std::optional<std::string> dir_of_run_json(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("dir");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto dir = it->get<std::string>();
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  return dir;
}

}  // namespace

std::optional<std::string> run_json_dir(const std::string& home) {
  // Asked on every request for a session: the file is read again only when
  // it is another file or was changed since.
  const std::string path = path_join(dot_quarlo(home), "run.json");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto& memo = run_json_memo();
  {
    std::lock_guard lk(memo.mu);
    if (memo.path == path && memo.identity == identity_of(st)) return memo.dir;
  }
  // Read after the identity was taken: a file replaced meanwhile is kept
  // under the old identity, which the next question no longer matches.
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto dir = dir_of_run_json(**text);
  std::lock_guard lk(memo.mu);
  memo.path = path;
  memo.identity = identity_of(st);
  memo.dir = dir;
  return dir;
}

std::string session_key(std::string_view session_id) {
  auto d = sha256_digest(session_id);
  return hex_lower(d.data(), 6);
}

std::string session_socket_name(std::string_view session_id) {
  return session_key(session_id) + ".sock";
}

std::string session_socket_path(std::string_view run_dir, std::string_view session_id) {
  return path_join(path_join(run_dir, "h"), session_socket_name(session_id));
}

bool is_private_dir(const std::string& path, std::uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_uid == uid && st.st_mode == (S_IFDIR | 0700);
}

Status ensure_private_dir(const std::string& path, std::uint32_t uid) {
  bool created = false;
  if (::mkdir(path.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return fail(path + ": " + errno_text(errno));
  }
  if (created && ::chmod(path.c_str(), 0700) != 0) return fail(path + ": " + errno_text(errno));
  if (!is_private_dir(path, uid)) return fail("run dir is not a private directory of this user");
  return {};
}

bool is_refused_fs_type(std::string_view type) {
  std::string t(type);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kRefused[] = {"9p",   "drvfs", "virtiofs", "cifs",
                                                  "smbfs", "nfs",  "webdav",   "afpfs"};
  for (auto p : kRefused)
    if (t.rfind(p, 0) == 0) return true;
  return t.find("fuse") != std::string::npos;
}

Result<std::string> prepare_run_dir(const RunDirEnv& env, std::string_view session_id) {
  return prepare_run_dir(env, session_id, [](const std::string& p) { return fs_type_name(p); });
}

Result<std::string> prepare_run_dir(const RunDirEnv& env, std::string_view session_id,
                                    const FsTypeProbe& probe) {
  std::string data = dot_quarlo(env.home);
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0) (void)make_dirs(data, 0700);

  std::optional<std::string> chosen;
  for (const auto& cand : run_dir_candidates(env)) {
    if (session_socket_path(cand, session_id).size() > kMaxSocketPathLen) continue;
    std::string parent = parent_path(cand);
    if (!parent.empty()) {
      if (auto type = probe(parent); type && is_refused_fs_type(*type)) continue;
    }
    if (!ensure_private_dir(cand, env.uid)) continue;
    if (!ensure_private_dir(path_join(cand, "h"), env.uid)) continue;
    chosen = cand;
    break;
  }
  if (!chosen) return fail("no private run directory is available for the session socket");
  auto recorded = run_json_dir(env.home);
  if (!recorded || !same_path(*recorded, *chosen)) record_run_json(env.home, *chosen);
  return *chosen;
}

std::optional<std::string> find_session_socket(const RunDirEnv& env,
                                               std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  const std::string name = session_socket_name(session_id);
  auto socket_in = [&](const std::string& dir) -> std::optional<std::string> {
    if (!is_private_dir(dir, env.uid)) return std::nullopt;
    std::string h = path_join(dir, "h");
    if (!is_private_dir(h, env.uid)) return std::nullopt;
    std::string sock = path_join(h, name);
    struct stat st {};
    if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == env.uid)
      return sock;
    return std::nullopt;
  };
  // The recorded folder first; the candidates are worked out only when the
  // socket is not there.
  if (auto rec = run_json_dir(env.home))
    if (auto sock = socket_in(*rec)) return sock;
  for (const auto& dir : run_dir_candidates(env))
    if (auto sock = socket_in(dir)) return sock;
  return std::nullopt;
}

}  // namespace quarlo
