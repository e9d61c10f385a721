#include "files/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "files/file_context.h"
#include "foundation/audit.h"
#include "foundation/home.h"
#include "foundation/roots.h"
#include "lib/files.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

constexpr std::size_t kMaxUploadName = 120;
// Names tried with a number before the extension when the plain one is taken.
constexpr int kLastNumberedName = 999;
constexpr std::string_view kNotARealFolder = "the uploads folder is not a real folder";

FileError denied() { return FileError::of(FileError::Kind::kDenied); }
FileError not_found() { return FileError::of(FileError::Kind::kNotFound); }

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool removable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

void audit_removal(std::string_view session_id, std::string_view what, std::size_t removed,
                   std::string_view actor, bool via_admin) {
  json::Json detail = {{"removed", removed}, {"uploads", std::string(what)}};
  if (via_admin) detail["via"] = "admin";
  record_audit_event(actor, "full", AuditKind::kFsDelete, std::string(session_id),
                     std::move(detail));
}

// The session's folder under `root`, both real folders; invalid when either
// is missing, a link or anything else.
UniqueFd open_session_folder(const std::string& root, const std::string& id) {
  if (!is_real_folder_at(AT_FDCWD, root)) return {};
  UniqueFd top = open_folder_at(AT_FDCWD, root);
  if (!top || !is_real_folder_at(top.get(), id)) return {};
  return open_folder_at(top.get(), id);
}

Result<std::size_t, FileError> remove_one(std::string_view session_id, const std::string& name) {
  if (!is_id_text(session_id)) return fail(denied());
  auto cleaned = clean_upload_name(name);
  // Only names as they are stored can be removed.
  if (!cleaned || *cleaned != name) return fail(denied());
  std::lock_guard lock(uploads_lock());
  UniqueFd folder = open_session_folder(uploads_dir(), std::string(session_id));
  struct stat st {};
  if (!folder || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !removable(st))
    return fail(not_found());
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return fail(FileError::io(errno_text(errno)));
  return std::size_t{1};
}

// A real folder `name` in `dir`, made (0700) when missing; a link or
// anything else there refuses.
Result<UniqueFd, FileError> made_real_folder(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(FileError::io(errno_text(errno)));
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(FileError::io(errno_text(errno)));
  }
  if (!is_real_folder_at(dir, name)) return fail(FileError::io(std::string(kNotARealFolder)));
  UniqueFd fd = open_folder_at(dir, name);
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(FileError::io(std::string(kNotARealFolder)));
    return fail(FileError::io(errno_text(errno)));
  }
  return fd;
}

// What a session's folder holds now, entries not followed; a folder that
// cannot be read, or a link in its place, holds nothing.
std::uint64_t held_bytes(const std::string& root, const std::string& id) {
  UniqueFd folder = open_session_folder(root, id);
  if (!folder) return 0;
  std::uint64_t sum = 0;
  for (const auto& n : folder_entry_names(folder.get()).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      sum += static_cast<std::uint64_t>(st.st_size);
  }
  return sum;
}

}  // namespace

std::string uploads_dir() { return path_join(data_dir(), "uploads"); }

std::mutex& uploads_lock() {
  static std::mutex mu;
  return mu;
}

bool is_real_folder_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

UniqueFd open_folder_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>, int> folder_entry_names(int dir) {
  // A duplicate is read, so the caller's descriptor stays as it was.
  UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup) return fail(errno);
  DIR* d = ::fdopendir(dup.get());
  if (!d) return fail(errno);
  dup.release();
  ::rewinddir(d);
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<std::string, FileError> clean_upload_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || path_holds_nul(name))
    return fail(denied());
  std::string out;
  // One "_" for each character outside the kept set, however many bytes it
  // takes (bytes that are not UTF-8 count one each, as replaced).
  for (char32_t c : utf8_code_points(utf8_lossy(name)).value_or(std::u32string{})) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return fail(denied());
  out.erase(0, first);
  if (out.size() > kMaxUploadName) out.resize(kMaxUploadName);
  return out;
}

std::string upload_prefix() { return replace_chars_with_dash(now_iso8601(), ':', '.'); }

Result<std::string, FileError> save_upload(const std::string& root, std::string_view session_id,
                                           std::string_view name, std::string_view content,
                                           std::string_view prefix) {
  if (!is_id_text(session_id)) return fail(denied());
  if (content.size() > kMaxUploadBytes) return fail(FileError::of(FileError::Kind::kTooLarge));
  auto cleaned = clean_upload_name(name);
  if (!cleaned) return fail(cleaned.error());
  const std::string id(session_id);

  std::lock_guard lock(uploads_lock());
  if (held_bytes(root, id) + content.size() > kUploadQuotaBytes)
    return fail(FileError::of(FileError::Kind::kQuotaExceeded));
  if (auto made = make_dirs(parent_path(root), 0700); !made) return fail(FileError::io(made.error()));
  auto top = made_real_folder(AT_FDCWD, root);
  if (!top) return fail(top.error());
  auto folder = made_real_folder(top->get(), id);
  if (!folder) return fail(folder.error());

  // Testing a name and taking it are one step: the file is created only
  // where nothing is, and an earlier upload is never replaced.
  const std::string candidate = std::string(prefix) + "-" + *cleaned;
  const auto dot = candidate.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? candidate.substr(0, dot) : candidate;
  const std::string ext = has_ext ? candidate.substr(dot) : "";
  auto create = [&](const std::string& n) {
    return UniqueFd(::openat(folder->get(), n.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  std::string stored = candidate;
  UniqueFd out = create(stored);
  for (int n = 2; !out && errno == EEXIST && n <= kLastNumberedName; ++n) {
    stored = stem + "-" + std::to_string(n) + ext;
    out = create(stored);
  }
  if (!out && errno == EEXIST) {
    stored = stem + "-" + std::to_string(::getpid()) + ext;
    out = create(stored);
  }
  if (!out) return fail(FileError::io(errno_text(errno)));
  if (!write_all(out.get(), content.data(), content.size())) {
    const int err = errno;
    out.reset();
    (void)::unlinkat(folder->get(), stored.c_str(), 0);
    return fail(FileError::io(errno_text(err)));
  }
  (void)::fchmod(out.get(), 0600);
  return path_join(path_join(root, id), stored);
}

HttpResponse list_uploads(std::string_view session_id) {
  if (!is_id_text(session_id)) return file_error_reply(denied());
  const std::string root = uploads_dir();
  const std::string id(session_id);
  json::Json files = json::Json::array();
  UniqueFd top = is_real_folder_at(AT_FDCWD, root) ? open_folder_at(AT_FDCWD, root) : UniqueFd();
  if (top && is_real_folder_at(top.get(), id)) {
    UniqueFd folder = open_folder_at(top.get(), id);
    if (!folder) return file_error_reply(FileError::io(errno_text(errno)));
    auto names = folder_entry_names(folder.get());
    if (!names) return file_error_reply(FileError::io(errno_text(names.error())));
    std::vector<Upload> uploads;
    for (auto& n : *names) {
      struct stat st {};
      if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || !is_valid_utf8(n))
        continue;
      uploads.push_back(Upload{std::move(n), static_cast<std::uint64_t>(st.st_size), modified_ms(st)});
    }
    std::sort(uploads.begin(), uploads.end(), [](const Upload& a, const Upload& b) {
      return std::tie(a.modified, a.name) < std::tie(b.modified, b.name);
    });
    for (const auto& u : uploads)
      files.push_back({{"modified", u.modified}, {"name", u.name}, {"size", u.size}});
  }
  return HttpResponse::json(200, json::Json{{"files", std::move(files)}, {"session", id}});
}

HttpResponse remove_uploads(std::string_view session_id, const std::optional<std::string>& name,
                            std::string_view actor, bool via_admin) {
  auto removed = name ? remove_one(session_id, *name)
                      : remove_session_uploads(uploads_dir(), session_id);
  if (!removed) return file_error_reply(removed.error());
  audit_removal(session_id, name ? std::string_view(*name) : std::string_view("*"), *removed, actor,
                via_admin);
  return HttpResponse::json(200, json::Json{{"ok", true}, {"removed", *removed}});
}

Result<std::size_t, FileError> remove_session_uploads(const std::string& root,
                                                      std::string_view session_id) {
  if (!is_id_text(session_id)) return fail(denied());
  const std::string id(session_id);
  std::lock_guard lock(uploads_lock());
  if (!is_real_folder_at(AT_FDCWD, root)) return std::size_t{0};
  UniqueFd top = open_folder_at(AT_FDCWD, root);
  if (!top || !is_real_folder_at(top.get(), id)) return std::size_t{0};
  return empty_and_remove_folder(top.get(), id, [](const struct stat&) { return true; });
}

std::size_t empty_and_remove_folder(int top, const std::string& id,
                                    const std::function<bool(const struct stat&)>& goes) {
  UniqueFd folder = open_folder_at(top, id);
  std::size_t count = 0;
  if (folder) {
    for (const auto& n : folder_entry_names(folder.get()).value_or(std::vector<std::string>{})) {
      struct stat st {};
      if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !removable(st) ||
          !goes(st))
        continue;
      if (::unlinkat(folder.get(), n.c_str(), 0) == 0) ++count;
    }
  }
  // Fails, and is meant to, when something stayed.
  (void)::unlinkat(top, id.c_str(), AT_REMOVEDIR);
  return count;
}

// ---- the phone routes ----

namespace {

// The three routes' common steps: the query, the signature over the target
// as sent, the file request context (which only admits: its folder is not
// used) and the editing permission. The write switch does not apply.
std::variant<std::pair<AuthedCaller, FileQuery>, HttpResponse> admit(AppState& state, Request& req) {
  auto query = read_file_query(req, {"session", "name"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  auto& q = std::get<FileQuery>(query);
  auto who = authenticate_device(state, req, req.target);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return HttpResponse(*refused);
  auto& caller = std::get<AuthedCaller>(who);
  if (auto refused = file_context_refusal(file_request_context(state, caller, q.session, "")))
    return HttpResponse(*refused);
  if (!caller.permissions.allows(PermissionFlag::kCanWriteFiles))
    return HttpResponse(role_not_permitted_reply(permission_label::kFileEditing));
  return std::pair{std::move(caller), std::move(q)};
}

}  // namespace

HttpResponse fs_upload_route(AppState& state, Request& req) {
  auto admitted = admit(state, req);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& [caller, q] = std::get<0>(admitted);
  if (req.body.empty()) return bad_request_reply("empty upload");
  auto stored = save_upload(uploads_dir(), q.session, q.members.text("name").value_or(""), req.body,
                            upload_prefix());
  if (!stored) return file_error_reply(stored.error());
  record_audit_event(caller_actor(caller), "full", AuditKind::kFsUpload, q.session,
                     json::Json{{"bytes", req.body.size()}, {"path", *stored}});
  return HttpResponse::json(
      200, json::Json{{"bytes", req.body.size()}, {"ok", true}, {"path", *stored}});
}

HttpResponse fs_uploads_list_route(AppState& state, Request& req) {
  auto admitted = admit(state, req);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  return list_uploads(std::get<0>(admitted).second.session);
}

HttpResponse fs_uploads_delete_route(AppState& state, Request& req) {
  auto admitted = admit(state, req);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& [caller, q] = std::get<0>(admitted);
  return remove_uploads(q.session, q.members.text("name"), caller_actor(caller), false);
}

}  // namespace quarlo
