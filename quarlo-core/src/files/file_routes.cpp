#include "files/file_routes.h"

#include <algorithm>
#include <charconv>

#include "files/file_context.h"
#include "files/file_ops.h"
#include "foundation/audit.h"
#include "foundation/home.h"
#include "foundation/roots.h"
#include "lib/files.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Large replies are written as text: a folder of ten thousand entries, or
// two megabytes of a file, would otherwise be built as JSON values only to
// be printed. Keys in byte order, as every built reply.
std::string listing_text(const std::string& cwd, const std::vector<Entry>& entries,
                         const std::string& path) {
  std::string out = "{\"cwd\":";
  out.reserve(entries.size() * 80);
  json::append_json_string(out, cwd);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) out.push_back(',');
    out += "{\"mtime\":";
    append_number(out, e.mtime);
    out += ",\"name\":";
    json::append_json_string(out, e.name);
    out += ",\"size\":";
    append_number(out, e.size);
    out += e.dir ? ",\"type\":\"dir\"}" : ",\"type\":\"file\"}";
  }
  out += "],\"path\":";
  json::append_json_string(out, path);
  out.push_back('}');
  return out;
}

std::string text_read_text(const TextFileRead& read) {
  std::string out = "{\"content\":";
  out.reserve(read.content->size() + 200);
  json::append_json_string(out, *read.content);
  out += ",\"hash\":";
  if (read.hash)
    json::append_json_string(out, *read.hash);
  else
    out += "null";
  out += ",\"path\":";
  json::append_json_string(out, read.path);
  out += ",\"size\":" + std::to_string(read.size) +
         ",\"truncated\":" + (read.truncated ? "true}" : "false}");
  return out;
}

// An admitted request on one file: who asks, the session and path as the
// request gave them, and the folder and path inside it.
struct OneFile {
  AuthedCaller caller;
  std::string session;
  std::string path;
  FileContext::Folder folder;
};

// Authentication (over `signed_path`), the file request context and its
// refusals, RootChoice as 400 "path required", and for changes the editing
// permission.
std::variant<OneFile, HttpResponse> admit_one_file(AppState& state, Request& req,
                                                   std::string_view signed_path,
                                                   std::string_view session, std::string_view path,
                                                   bool changes) {
  auto who = authenticate_device(state, req, signed_path);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return HttpResponse(*refused);
  auto& caller = std::get<AuthedCaller>(who);
  auto folder = require_file_folder(file_request_context(state, caller, session, path));
  if (auto* refused = std::get_if<ErrorReply>(&folder)) return HttpResponse(*refused);
  if (changes && !caller.permissions.allows(PermissionFlag::kCanWriteFiles))
    return HttpResponse(role_not_permitted_reply(permission_label::kFileEditing));
  return OneFile{std::move(caller), std::string(session), std::string(path),
                 std::get<FileContext::Folder>(std::move(folder))};
}

// A query route on one file; the device signs the target as sent.
std::variant<OneFile, HttpResponse> admit_query(AppState& state, Request& req, bool changes) {
  auto query = read_file_query(req, {"session", "path"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  const auto& q = std::get<FileQuery>(query);
  return admit_one_file(state, req, req.target, q.session, q.path, changes);
}

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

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
  return HttpResponse::json_text(200, listing_text(folder.root, *listed, folder.path));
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
  const std::string asked = query->text("path").value_or("");
  // No folder has such a name; cut at the NUL it would name another.
  if (path_holds_nul(asked)) return error_reply(404, "folder does not exist");

  auto choices = list_folder_choices(asked, allowed_roots_from_env(), p.allowedRoots, home_dir(),
                                     show_hidden);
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

HttpResponse fs_read_route(AppState& state, Request& req) {
  auto admitted = admit_query(state, req, false);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& folder = std::get<OneFile>(admitted).folder;
  auto read = read_text_file(folder.root, folder.path);
  if (!read) return file_error_reply(read.error());
  if (!read->binary) return HttpResponse::json_text(200, text_read_text(*read));
  Json reply = {{"binary", true}, {"hash", nullable(read->hash)}, {"path", read->path},
                {"size", read->size}};
  if (read->mime) reply["mime"] = *read->mime;
  return HttpResponse::json(200, reply);
}

HttpResponse fs_raw_route(AppState& state, Request& req) {
  auto admitted = admit_query(state, req, false);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& folder = std::get<OneFile>(admitted).folder;
  auto image = read_image_file(folder.root, folder.path);
  if (!image) return file_error_reply(image.error());
  HttpResponse r;
  r.content_type = image->mime;
  // The phone shows it and nothing else: no sniffing, no keeping.
  r.headers = {{"X-Content-Type-Options", "nosniff"},
               {"Content-Disposition", "inline"},
               {"Cache-Control", "no-store"}};
  r.body = std::move(image->bytes);
  return r;
}

HttpResponse fs_write_route(AppState& state, Request& req) {
  const auto& body = req.body_value<FsWriteBody>();
  auto admitted = admit_one_file(state, req, "/fs/write", body.session, body.path, true);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& one = std::get<OneFile>(admitted);
  auto written =
      write_file(one.folder.root, one.folder.path, state.allow_write, body.content, body.baseHash);
  if (!written) return file_error_reply(written.error());
  record_audit_event(caller_actor(one.caller), "full", AuditKind::kFsWrite, body.session,
                     Json{{"bytes", written->size}, {"path", body.path}});
  return HttpResponse::json(200, Json{{"hash", written->hash}, {"ok", true}, {"size", written->size}});
}

HttpResponse fs_delete_route(AppState& state, Request& req) {
  auto admitted = admit_query(state, req, true);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& one = std::get<OneFile>(admitted);
  auto removed = delete_file(one.folder.root, one.folder.path, state.allow_write);
  if (!removed) return file_error_reply(removed.error());
  // Answered and audited without leading separators, as the phone shows it.
  const auto first = one.path.find_first_not_of("/\\");
  const std::string shown = first == std::string::npos ? "" : one.path.substr(first);
  record_audit_event(caller_actor(one.caller), "full", AuditKind::kFsDelete, one.session,
                     Json{{"bytes", *removed}, {"path", shown}});
  return HttpResponse::json(200, Json{{"bytes", *removed}, {"ok", true}, {"path", shown}});
}

}  // namespace quarlo
