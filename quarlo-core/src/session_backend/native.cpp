#include "session_backend/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/lines.h"
#include "lib/files.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "session_host/host_log.h"
#include "session_host/spawn_env.h"
#include "session_host/dir_watch.h"

namespace quarlo {
namespace {

using protocol::FrameType;

// Probes of hosts running at once across every listing of the process: a
// folder full of hung hosts must not cost a thread (and a socket) each.
constexpr int kMaxProbes = 32;

constexpr std::string_view kDeletedMark = " (deleted)";
constexpr std::string_view kBareProgram = "quarlo";

std::atomic<bool> g_running_as_cli{false};

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_own_exe_link() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_json_true(const protocol::MetaMap& meta, std::string_view key) {
  auto it = meta.find(std::string(key));
  return it != meta.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::optional<std::string> meta_string(const protocol::MetaMap& meta, std::string_view key) {
  auto it = meta.find(std::string(key));
  if (it == meta.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool has_exited(const protocol::Welcome& w) { return w.meta.count("exited") > 0; }

// Paths equal component by component ("/a//b/" names "/a/b").
std::vector<std::string_view> path_components(std::string_view p) { return split_nonempty(p, '/'); }

bool same_path(std::string_view a, std::string_view b) {
  bool abs_a = !a.empty() && a.front() == '/';
  bool abs_b = !b.empty() && b.front() == '/';
  return abs_a == abs_b && path_components(a) == path_components(b);
}

// ---- probe slots ----

struct ProbeSlots {
  std::mutex mu;
  std::condition_variable freed;
  int in_use = 0;
};

ProbeSlots& probe_slots() {
  static ProbeSlots* slots = new ProbeSlots;  // never destroyed: detached users
  return *slots;
}

void take_probe_slot() {
  auto& s = probe_slots();
  std::unique_lock lk(s.mu);
  s.freed.wait(lk, [&] { return s.in_use < kMaxProbes; });
  ++s.in_use;
}

void give_probe_slot() {
  auto& s = probe_slots();
  {
    std::lock_guard lk(s.mu);
    --s.in_use;
  }
  s.freed.notify_one();
}

struct FoundSocket {
  std::string dir;
  std::string path;
};

// The sockets of one private run directory; nothing when its socket folder
// cannot be listed.
std::optional<std::vector<FoundSocket>> sockets_in(const std::string& dir, std::uint32_t uid) {
  std::vector<FoundSocket> out;
  std::string h = path_join(dir, "h");
  auto listing = DirListing::open(h);
  if (!listing) return std::nullopt;
  while (auto name = next_dir_entry(*listing)) {
    auto dot = name->rfind('.');
    if (dot == std::string::npos || name->substr(dot + 1) != "sock") continue;
    std::string path = path_join(h, *name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) continue;
    out.push_back({dir, std::move(path)});
  }
  return out;
}

using ProbeResult = Result<protocol::Welcome, HostConnectError>;

// Probes every socket at once (bounded by the process-wide slots) and hands
// the results back in the order of `sockets`.
std::vector<ProbeResult> probe_all(const std::vector<FoundSocket>& sockets) {
  std::vector<std::optional<ProbeResult>> results(sockets.size());
  std::vector<std::thread> threads;
  threads.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    take_probe_slot();
    try {
      threads.emplace_back([&results, &sockets, i] {
        results[i] = probe_host(sockets[i].path);
        give_probe_slot();
      });
    } catch (const std::system_error&) {
      give_probe_slot();
      threads.emplace_back();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::vector<ProbeResult> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (r)
      out.push_back(std::move(*r));
    else
      out.push_back(fail(HostConnectError::failed("probe thread could not be started")));
  }
  return out;
}

NativeSession session_from(const protocol::Welcome& w) {
  NativeSession s;
  s.id = w.id;
  s.agent = meta_string(w.meta, "agent");
  s.root = meta_string(w.meta, "root");
  s.name = meta_string(w.meta, "name");
  s.restored = is_json_true(w.meta, "restored");
  return s;
}

std::string lock_path_of(const std::string& socket_path) {
  auto slash = socket_path.rfind('/');
  auto dot = socket_path.rfind('.');
  std::string stem_path =
      (dot == std::string::npos || (slash != std::string::npos && dot < slash))
          ? socket_path
          : socket_path.substr(0, dot);
  return stem_path + ".sock.lock";
}

std::string file_stem(const std::string& path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool connect_refused(const std::string& socket_path) {
  auto fd = unix_connect(socket_path);
  return !fd && fd.error().kind == IoError::Kind::kOs && fd.error().os_errno == ECONNREFUSED;
}

// Deletes the socket, with its host_lost line when that worked.
void remove_stale_socket(const std::string& socket_path) {
  if (::unlink(socket_path.c_str()) != 0) return;
  log_host_event("host_lost", file_stem(socket_path), {{"abnormal", std::uint64_t{1}}});
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The host's list of its clients; nothing when it cannot be asked or its
// reply is not a list.
std::optional<std::vector<protocol::ClientEntry>> client_list_or_none(std::string_view session_id) {
  auto entries = client_list(session_id);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// A clients reply as (found, latest) over the entries `wanted` accepts. The
// wire carries Unix seconds; callers compare milliseconds.
template <class Pred>
InputActivity latest_input_of(std::string_view session_id, Pred wanted) {
  auto entries = client_list_or_none(session_id);
  if (!entries) return {};
  InputActivity out;
  for (const auto& e : *entries) {
    if (!wanted(e) || e.last_input_at == 0) continue;
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1000;
    std::uint64_t ms = std::min(e.last_input_at, kMaxSeconds) * 1000;
    out.found = true;
    out.latest_ms = std::max(out.latest_ms, ms);
  }
  return out;
}

}  // namespace

// ---- the program and the attach commands ---------------------------------------

std::optional<std::string> own_executable() {
  return resolve_own_executable(read_own_exe_link(), env_get("PATH").value_or(""));
}

void set_running_as_cli() { g_running_as_cli.store(true); }
bool running_as_cli() { return g_running_as_cli.load(); }

std::optional<std::string> resolve_own_executable(std::optional<std::string> reported,
                                                  const std::string& path_var) {
  if (!reported) return std::nullopt;
  if (is_regular_file(*reported)) return reported;
  std::string_view r = *reported;
  if (r.size() <= kDeletedMark.size() || r.substr(r.size() - kDeletedMark.size()) != kDeletedMark)
    return std::nullopt;
  // Replaced under us: the new program at the same place, else one on the PATH.
  std::string same_place(r.substr(0, r.size() - kDeletedMark.size()));
  if (is_regular_file(same_place)) return same_place;
  if (find_program(std::string(kBareProgram), path_var)) return std::string(kBareProgram);
  return std::nullopt;
}

bool session_host_available() {
  if (auto bin = env_get_nonempty("QUARLO_SESSION_HOST_BIN")) return is_regular_file(*bin);
  if (!running_as_cli()) return false;
  return own_executable().has_value();
}

std::string session_host_program() {
  if (auto bin = env_get_nonempty("QUARLO_SESSION_HOST_BIN")) return *bin;
  if (auto own = own_executable()) return *own;
  return std::string(kBareProgram);
}

Result<ProcessCommand, SessionEngineError> native_attach_command(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return fail(SessionEngineError::unsafe_id(std::string(session_id)));
  if (!session_host_available()) return fail(SessionEngineError::unavailable());
  return ProcessCommand{{session_host_program(), "native-attach", std::string(session_id)}};
}

Result<PtyCommand, SessionEngineError> embedded_attach_command(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return fail(SessionEngineError::unsafe_id(std::string(session_id)));
  if (!session_host_available()) return fail(SessionEngineError::unavailable());
  PtyCommand cmd;
  cmd.argv = {session_host_program(), "native-attach", "--embedded", "--",
              std::string(session_id)};
  cmd.env = native_session_env();
  cmd.env["TERM"] = "xterm-256color";
  return cmd;
}

// ---- discovery ------------------------------------------------------------------

std::optional<DirListing> DirListing::open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());  // glibc opens it close-on-exec
  if (!d) return std::nullopt;
  return DirListing(d);
}

DirListing::DirListing(DirListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

DirListing::~DirListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<std::string> next_dir_entry(DirListing& listing) {
  if (!listing.dir_) return std::nullopt;
  // An entry the system cannot hand over is passed over; a run of failures
  // ends the walk instead of spinning on a broken folder.
  for (int failures = 0; failures < 8;) {
    errno = 0;
    dirent* e = ::readdir(static_cast<DIR*>(listing.dir_));
    if (!e) {
      if (errno == 0) return std::nullopt;
      ++failures;
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> run_dirs_to_scan(const RunDirEnv& env) {
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    for (const auto& k : dirs)
      if (same_path(k, d)) return;
    dirs.push_back(std::move(d));
  };
  if (auto rec = run_json_dir(env.home)) add(*rec);
  for (auto& c : run_dir_candidates(env)) add(std::move(c));
  return dirs;
}

Result<protocol::Welcome, HostConnectError> probe_host(const std::string& socket_path) {
  return ask_welcome(socket_path, daemon_hello());
}

bool reap_stale_socket(const std::string& socket_path) {
  const std::string lock_path = lock_path_of(socket_path);
  UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!lock) {
    if (connect_refused(socket_path)) remove_stale_socket(socket_path);
  } else {
    // A live host holds this lock for as long as it runs.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (connect_refused(socket_path)) {
      remove_stale_socket(socket_path);
      (void)::unlink(lock_path.c_str());
    }
    lock.reset();
  }
  return !path_exists(socket_path);
}

std::optional<NativeSessionList> list_native_sessions() {
  auto env = run_dir_env();
  if (!env) return std::nullopt;
  std::vector<FoundSocket> sockets;
  for (const auto& dir : run_dirs_to_scan(*env)) {
    if (!is_private_dir(dir, env->uid) || !is_private_dir(path_join(dir, "h"), env->uid)) continue;
    auto found = sockets_in(dir, env->uid);
    if (!found) return std::nullopt;
    for (auto& s : *found) sockets.push_back(std::move(s));
  }

  auto results = probe_all(sockets);
  NativeSessionList list;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto& r = results[i];
    if (!r) {
      switch (r.error().kind) {
        case HostConnectError::Kind::kNotFound:
          break;
        case HostConnectError::Kind::kRefused:
          if (!reap_stale_socket(sockets[i].path)) ++list.unreachable;
          break;
        case HostConnectError::Kind::kFailed:
          ++list.unreachable;
          break;
      }
      continue;
    }
    const protocol::Welcome& w = *r;
    // A host answering under a name that is not its own is no session of ours.
    if (session_socket_path(sockets[i].dir, w.id) != sockets[i].path) continue;
    if (has_exited(w)) continue;
    bool listed = std::any_of(list.sessions.begin(), list.sessions.end(),
                              [&](const NativeSession& s) { return s.id == w.id; });
    if (listed) continue;  // the folder scanned first wins
    list.sessions.push_back(session_from(w));
  }
  std::stable_sort(list.sessions.begin(), list.sessions.end(),
                   [](const NativeSession& a, const NativeSession& b) { return a.id < b.id; });
  return list;
}

std::vector<NativeSession> list_native_sessions_or_empty() {
  auto list = list_native_sessions();
  if (!list) return {};
  return std::move(list->sessions);
}

std::optional<std::vector<std::string>> live_session_ids() {
  auto list = list_native_sessions();
  if (!list || list->unreachable > 0) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(list->sessions.size());
  for (auto& s : list->sessions) ids.push_back(std::move(s.id));
  return ids;
}

std::optional<std::string> live_session_agent(std::string_view session_id) {
  // Only this session's host is asked: a viewer opening one session must not
  // wait for every other host to answer.
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w || has_exited(*w) || w->id != session_id) return std::nullopt;
  return meta_string(w->meta, "agent");
}

void watch_run_dirs() {
  auto env = run_dir_env();
  if (!env) return;
  std::vector<std::string> chosen;
  for (const auto& dir : run_dirs_to_scan(*env)) {
    if (!is_private_dir(dir, env->uid)) continue;
    std::string h = path_join(dir, "h");
    chosen.push_back(is_private_dir(h, env->uid) ? h : dir);
  }
  auto& watcher = dir_watcher();
  if (!watcher.available()) return;
  for (const auto& dir : chosen) (void)watcher.watch(dir);
}

// ---- questions and requests about one session -------------------------------------

Result<bool, SessionEngineError> session_alive(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return fail(SessionEngineError::unsafe_id(std::string(session_id)));
  auto conn = ask_session_welcome(session_id);
  if (conn) return !has_exited(*conn);
  switch (conn.error().kind) {
    case HostConnectError::Kind::kNotFound:
      return false;
    case HostConnectError::Kind::kRefused:
      (void)reap_stale_socket(conn.error().path);
      return false;
    case HostConnectError::Kind::kFailed:
      break;
  }
  return fail(SessionEngineError::refused(conn.error().text));
}

std::optional<protocol::Welcome> fetch_welcome(std::string_view session_id) {
  auto w = ask_session_welcome(session_id);
  if (!w) return std::nullopt;
  return std::move(*w);
}

std::optional<std::uint32_t> session_child_pid(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w || w->child_pid == 0) return std::nullopt;
  return w->child_pid;
}

std::optional<protocol::Size> session_size(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w) return std::nullopt;
  return w->size;
}

std::optional<std::string> session_root(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w) return std::nullopt;
  return meta_string(w->meta, "root");
}

namespace {

std::optional<std::vector<std::string>> roots_of(const protocol::Welcome& w) {
  if (auto it = w.meta.find("roots"); it != w.meta.end() && it->second.is_array()) {
    std::vector<std::string> roots;
    for (const auto& r : it->second)
      if (r.is_string()) roots.push_back(r.get<std::string>());
    return roots;
  }
  if (auto root = meta_string(w.meta, "root")) return std::vector<std::string>{*root};
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> session_roots(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w) return std::nullopt;
  return roots_of(*w);
}

std::optional<std::vector<std::string>> live_session_roots(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto w = fetch_welcome(session_id);
  if (!w || has_exited(*w)) return std::nullopt;
  return roots_of(*w);
}

namespace {

DevicePin pin_of(const protocol::Welcome& w) {
  const auto& meta = w.meta;
  if (auto deny = meta.find("devicesDeny"); deny != meta.end() && !deny->second.is_null())
    return std::vector<std::string>{};
  if (auto devices = meta.find("devices"); devices != meta.end() && devices->second.is_array()) {
    std::vector<std::string> ids;
    for (const auto& d : devices->second)
      if (d.is_string()) ids.push_back(d.get<std::string>());
    return ids;
  }
  return std::nullopt;
}

// The host's Welcome; a socket nobody answers on is reaped and tried once
// more. No host at all is an empty result, not an error.
Result<std::optional<protocol::Welcome>, SessionEngineError> welcome_for_pin(
    std::string_view session_id) {
  auto w = ask_session_welcome(session_id);
  if (!w && w.error().kind == HostConnectError::Kind::kRefused) {
    (void)reap_stale_socket(w.error().path);
    w = ask_session_welcome(session_id);
    if (!w && w.error().kind == HostConnectError::Kind::kRefused)
      return fail(SessionEngineError::refused("session host refused and is not proven dead"));
  }
  if (!w) {
    if (w.error().kind == HostConnectError::Kind::kNotFound)
      return std::optional<protocol::Welcome>();
    return fail(SessionEngineError::refused(w.error().text));
  }
  return std::optional<protocol::Welcome>(std::move(*w));
}

}  // namespace

Result<DevicePin, SessionEngineError> session_device_pin(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return fail(SessionEngineError::unsafe_id(std::string(session_id)));
  auto w = welcome_for_pin(session_id);
  if (!w) return fail(std::move(w.error()));
  if (!*w) return DevicePin{};
  return pin_of(**w);
}

PinnedRoots session_pin_and_live_roots(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return {fail(SessionEngineError::unsafe_id(std::string(session_id))), std::nullopt};
  auto w = welcome_for_pin(session_id);
  if (!w) return {fail(std::move(w.error())), std::nullopt};
  if (!*w) return {DevicePin{}, std::nullopt};
  const protocol::Welcome& welcome = **w;
  return {pin_of(welcome), has_exited(welcome) ? std::nullopt : roots_of(welcome)};
}

std::string MetaUpdate::key() const {
  struct Visitor {
    std::string operator()(const Root&) const { return "root"; }
    std::string operator()(const Roots&) const { return "roots"; }
    std::string operator()(const Devices&) const { return "devices"; }
    std::string operator()(const Name&) const { return "name"; }
    std::string operator()(const Restored&) const { return "restored"; }
    std::string operator()(const DevicesDeny&) const { return "devicesDeny"; }
  };
  return std::visit(Visitor{}, change);
}

json::Json MetaUpdate::value() const {
  struct Visitor {
    json::Json operator()(const Root& r) const { return r.root; }
    json::Json operator()(const Roots& r) const { return r.roots; }
    json::Json operator()(const Devices& d) const { return d.devices; }
    json::Json operator()(const Name& n) const { return n.name; }
    json::Json operator()(const Restored&) const { return true; }
    json::Json operator()(const DevicesDeny& d) const {
      return d.deny ? json::Json(true) : json::Json(nullptr);
    }
  };
  return std::visit(Visitor{}, change);
}

Result<void, SessionEngineError> set_session_meta(std::string_view session_id,
                                                  const MetaUpdate& update) {
  const bool pin_change = std::holds_alternative<MetaUpdate::Devices>(update.change) ||
                          std::holds_alternative<MetaUpdate::DevicesDeny>(update.change);
  if (pin_change) forget_cached_pin(session_id);
  auto outcome = [&]() -> Result<void, SessionEngineError> {
    auto conn = open_daemon_connection(session_id);
    if (!conn) return fail(std::move(conn).error());
    // Written by hand: a null value must travel as null, not be left out.
    json::OrderedJson body;
    body["key"] = update.key();
    body["value"] = update.value();
    auto sent = send_confirmed(*conn, protocol::encode_frame(FrameType::kMetaSet, json::dump(body)));
    close_connection(*conn);
    if (!sent) return fail(SessionEngineError::refused(std::move(sent.error())));
    return {};
  }();
  // Again afterwards: a check that ran meanwhile may have cached the old pin.
  if (pin_change) forget_cached_pin(session_id);
  return outcome;
}

Result<std::string, SessionEngineError> capture_session_text(std::string_view session_id) {
  auto conn = open_daemon_connection(session_id);
  if (!conn) return fail(std::move(conn).error());
  auto body = host_request(*conn, protocol::encode_empty_frame(FrameType::kCapture),
                           FrameType::kCaptureReply);
  if (!body) return fail(SessionEngineError::refused(std::move(body.error())));
  close_connection(*conn);
  auto reply = json::decode<protocol::CaptureReply>(*body);
  if (!reply) return fail(SessionEngineError::refused(reply.error()));
  return std::move(reply->text);
}

std::optional<ForegroundJob> session_foreground(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  auto conn = open_daemon_connection(session_id);
  if (!conn) return std::nullopt;
  auto body =
      host_request(*conn, protocol::encode_empty_frame(FrameType::kInfo), FrameType::kInfoReply);
  close_connection(*conn);
  if (!body) return std::nullopt;
  auto info = json::decode<protocol::InfoReply>(*body);
  if (!info || !info->alive) return std::nullopt;
  ForegroundJob job;
  job.pgid = info->fg_pgid && *info->fg_pgid > 0 ? static_cast<std::uint32_t>(*info->fg_pgid) : 0;
  if (info->bracketed_paste)
    job.paste = *info->bracketed_paste ? BracketedPaste::kOn : BracketedPaste::kOff;
  return job;
}

InputActivity local_client_activity(std::string_view session_id) {
  return latest_input_of(session_id, [](const protocol::ClientEntry& e) {
    return e.kind == protocol::ClientKind::kDesktop || e.kind == protocol::ClientKind::kNative;
  });
}

InputActivity latest_other_input(std::string_view session_id, std::optional<pid_t> excluded) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  return latest_input_of(session_id, [&](const protocol::ClientEntry& e) {
    if (e.pid == self) return false;
    return !excluded || e.pid != static_cast<std::uint32_t>(*excluded);
  });
}

std::optional<bool> session_has_client(std::string_view session_id, pid_t pid) {
  auto entries = client_list_or_none(session_id);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries)
    if (e.pid == static_cast<std::uint32_t>(pid)) return true;
  return false;
}

Result<std::vector<protocol::ClientEntry>, ClientListError> client_list(
    std::string_view session_id) {
  auto conn = open_daemon_connection(session_id);
  if (!conn) return fail(ClientListError{ClientListError::Kind::kConnect, conn.error().text()});
  auto body = host_request(*conn, protocol::encode_empty_frame(FrameType::kClients),
                           FrameType::kClientList);
  // A failed request drops the connection without a Bye.
  if (!body) return fail(ClientListError{ClientListError::Kind::kRequest, body.error()});
  close_connection(*conn);
  auto entries = json::decode<std::vector<protocol::ClientEntry>>(*body);
  if (!entries) return fail(ClientListError{ClientListError::Kind::kInvalidReply, entries.error()});
  return std::move(*entries);
}

// ---- plumbing ----------------------------------------------------------------------

DevicePinCache& device_pin_cache() {
  static DevicePinCache* cache = new DevicePinCache;  // used until the process ends
  return *cache;
}

void forget_cached_pin(std::string_view session_id) {
  auto& cache = device_pin_cache();
  std::lock_guard lk(cache.mu);
  cache.entries.erase(std::string(session_id));
}

}  // namespace quarlo
