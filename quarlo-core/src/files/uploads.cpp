#include "files/uploads.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "foundation/audit.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "lib/session_id.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::size_t kMaxUploadName = 120;

bool is_real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry names of a folder; nothing when it cannot be read.
std::optional<std::vector<std::string>> folder_names(const std::string& path, int* error) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

void audit_removal(std::string_view session_id, std::string_view what, std::size_t removed,
                   std::string_view actor, bool via_admin) {
  json::Json detail = {{"removed", removed}, {"uploads", std::string(what)}};
  if (via_admin) detail["via"] = "admin";
  record_audit_event(actor, "full", AuditKind::kFsDelete, std::string(session_id),
                     std::move(detail));
}

Result<std::size_t, FileError> remove_one(std::string_view session_id, const std::string& name) {
  if (!is_id_text(session_id)) return fail(FileError::of(FileError::Kind::kDenied));
  auto cleaned = clean_upload_name(name);
  // Only names as they are stored can be removed.
  if (!cleaned || *cleaned != name) return fail(FileError::of(FileError::Kind::kDenied));
  const std::string root = uploads_dir();
  const std::string folder = path_join(root, session_id);
  if (!is_real_folder(root) || !is_real_folder(folder))
    return fail(FileError::of(FileError::Kind::kNotFound));
  const std::string file = path_join(folder, name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return fail(FileError::of(FileError::Kind::kNotFound));
  if (::unlink(file.c_str()) != 0) return fail(FileError::io(std::strerror(errno)));
  return std::size_t{1};
}

}  // namespace

std::string uploads_dir() { return path_join(data_dir(), "uploads"); }

Result<std::string, FileError> clean_upload_name(std::string_view name) {
  const auto denied = FileError::of(FileError::Kind::kDenied);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos)
    return fail(denied);
  std::string out;
  // One "_" for each character outside the kept set, however many bytes it
  // takes (bytes that are not UTF-8 count one each, as replaced).
  for (char32_t c : utf8_code_points(utf8_lossy(name)).value_or(std::u32string{})) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return fail(denied);
  out.erase(0, first);
  if (out.size() > kMaxUploadName) out.resize(kMaxUploadName);
  return out;
}

HttpResponse list_uploads(std::string_view session_id) {
  if (!is_id_text(session_id))
    return file_error_reply(FileError::of(FileError::Kind::kDenied));
  const std::string root = uploads_dir();
  const std::string folder = path_join(root, session_id);
  json::Json files = json::Json::array();
  if (is_real_folder(root) && is_real_folder(folder)) {
    int error = 0;
    auto names = folder_names(folder, &error);
    if (!names) return file_error_reply(FileError::io(std::strerror(error)));
    std::vector<Upload> uploads;
    for (auto& n : *names) {
      struct stat st {};
      if (::lstat(path_join(folder, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!is_valid_utf8(n)) continue;
      uploads.push_back(Upload{std::move(n), static_cast<std::uint64_t>(st.st_size), modified_ms(st)});
    }
    std::sort(uploads.begin(), uploads.end(), [](const Upload& a, const Upload& b) {
      return std::tie(a.modified, a.name) < std::tie(b.modified, b.name);
    });
    for (const auto& u : uploads)
      files.push_back({{"modified", u.modified}, {"name", u.name}, {"size", u.size}});
  }
  return HttpResponse::json(200, json::Json{{"files", std::move(files)},
                                            {"session", std::string(session_id)}});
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
  if (!is_id_text(session_id)) return fail(FileError::of(FileError::Kind::kDenied));
  const std::string folder = path_join(root, session_id);
  if (!is_real_folder(root) || !is_real_folder(folder)) return std::size_t{0};
  std::size_t count = 0;
  for (const auto& n : folder_names(folder, nullptr).value_or(std::vector<std::string>{})) {
    const std::string path = path_join(folder, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++count;
  }
  (void)::rmdir(folder.c_str());  // fails, and is meant to, when something stayed
  return count;
}

}  // namespace quarlo
