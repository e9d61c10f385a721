#include "files/file_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/file_context.h"
#include "files/path_guard.h"
#include "foundation/home.h"
#include "foundation/roots.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The listing is written as text: a folder of ten thousand entries would
// otherwise build ten thousand JSON objects only to print them. Keys in
// byte order, as every built reply.
std::string listing_text(const std::string& cwd, const std::vector<Entry>& entries,
                         const std::string& path) {
  std::string out = "{\"cwd\":" + json::dump(Json(cwd)) + ",\"entries\":[";
  out.reserve(out.size() + entries.size() * 80);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) out.push_back(',');
    out += "{\"mtime\":" + std::to_string(e.mtime) + ",\"name\":" + json::dump(Json(e.name)) +
           ",\"size\":" + std::to_string(e.size) + ",\"type\":" + (e.dir ? "\"dir\"}" : "\"file\"}");
  }
  out += "],\"path\":" + json::dump(Json(path)) + "}";
  return out;
}

}  // namespace

Result<std::vector<Entry>, FileError> list_folder(std::string_view root, std::string_view path) {
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  auto fd = open_resolved(*resolved, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return fail(FileError::of(FileError::Kind::kNotFound));
  fd->release();
  const auto data_dir = data_dir_identity().id;
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{utf8_lossy(name), false, 0, 0};
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (data_dir && data_dir->dev == static_cast<std::uint64_t>(st.st_dev) &&
          data_dir->ino == static_cast<std::uint64_t>(st.st_ino))
        continue;
      entry.dir = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = mtime_ms(st);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return entries;
}

HttpResponse fs_list_route(AppState& state, Request& req) {
  auto query = read_file_query(req, {"session", "path"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  const auto& q = std::get<FileQuery>(query);
  auto who = authenticate_device(state, req, req.target);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto context = file_request_context(state, std::get<AuthedCaller>(who), q.session, q.path);
  if (auto refused = file_context_refusal(context)) return *refused;

  if (const auto* choice = std::get_if<FileContext::RootChoice>(&context.outcome)) {
    Json entries = Json::array();
    for (auto& e : dir_entries_json(choice->folders, choice->labels)) entries.push_back(std::move(e));
    return HttpResponse::json(200, Json{{"cwd", ""}, {"entries", std::move(entries)}, {"virtual", true}});
  }
  const auto& folder = std::get<FileContext::Folder>(context.outcome);
  auto listed = list_folder(folder.root, folder.path);
  if (!listed) return file_error_reply(listed.error());
  HttpResponse r;
  r.content_type = "application/json";
  r.body = listing_text(folder.root, *listed, folder.path);
  return r;
}

HttpResponse fs_dirs_route(AppState& state, Request& req) {
  auto query = QueryMembers::read(req.query, {"path", "hidden"});
  if (!query) return query_refusal(query.error());
  auto who = authenticate_device(state, req, req.target);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& p = std::get<AuthedCaller>(who).permissions;
  if (!p.allows(PermissionFlag::kCanCreate)) return error_reply(403, "role: cannot create sessions");
  const auto hidden = query->text("hidden");
  const bool show_hidden = hidden == "true" || hidden == "1";

  auto choices = list_folder_choices(query->text("path").value_or(""), allowed_roots_from_env(),
                                     p.allowedRoots, home_dir(), show_hidden);
  if (const auto* failure = std::get_if<FolderChoicesFailure>(&choices)) {
    switch (*failure) {
      case FolderChoicesFailure::kOutside:
        return error_reply(403, "folder is outside the allowed folders");
      case FolderChoicesFailure::kMissing: return error_reply(404, "folder does not exist");
      case FolderChoicesFailure::kUnreadable: return error_reply(403, "this folder cannot be opened");
    }
  }
  const auto& listing = std::get<FolderListing>(choices);
  json::OrderedJson dirs = json::OrderedJson::array();
  for (const auto& e : listing.entries) {
    json::OrderedJson d = json::OrderedJson::object();
    d["name"] = e.name;
    d["path"] = e.path;
    dirs.push_back(std::move(d));
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["path"] = listing.path;
  reply["parent"] = listing.parent ? json::OrderedJson(*listing.parent) : json::OrderedJson(nullptr);
  reply["dirs"] = std::move(dirs);
  return HttpResponse::json(200, reply);
}

}  // namespace quarlo
