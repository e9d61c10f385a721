#include "files/git_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <memory>

#include "files/file_context.h"
#include "files/path_guard.h"
#include "foundation/audit.h"
#include "foundation/roots.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/route_helpers.h"
#include "usage/audit_details.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kCouldNotFinish = "Git could not finish this on your computer.";
constexpr std::string_view kPushFailed = "The changes were saved but could not be pushed.";

std::atomic<std::int64_t> g_commit_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCommitDeadline).count()};

// Authentication over `signed_path`, the file request context and its
// refusals; the route decides about RootChoice.
std::variant<std::pair<AuthedCaller, FileContext>, HttpResponse> admit(
    AppState& state, Request& req, std::string_view signed_path, std::string_view session,
    std::string_view path) {
  auto who = authenticate_device(state, req, signed_path);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return HttpResponse(*refused);
  auto& caller = std::get<AuthedCaller>(who);
  auto context = file_request_context(state, caller, session, path);
  if (auto refused = file_context_refusal(context)) return HttpResponse(*refused);
  return std::pair{std::move(caller), std::move(context)};
}

// The folders a repository's `.git` may lead into for this caller: those
// the computer's and the device's lists leave it, or anywhere when neither
// limits it.
GitBounds git_bounds(const AuthedCaller& caller) {
  auto effective = effective_roots(allowed_roots_from_env(), caller.permissions.allowedRoots);
  if (effective.unbounded) return {};
  return GitBounds{std::move(effective.folders)};
}

// A query route: the query, then admit over the target as sent.
std::variant<std::pair<AuthedCaller, FileContext>, HttpResponse> admit_query(AppState& state,
                                                                             Request& req,
                                                                             FileQuery& q) {
  auto query = read_file_query(req, {"session", "path"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  q = std::move(std::get<FileQuery>(query));
  return admit(state, req, req.target, q.session, q.path);
}

// A change to the repository: one folder, the git permission, and the path
// resolved before any git command runs.
struct ChangeRequest {
  AuthedCaller caller;
  FileContext::Folder folder;
  ResolvedPath resolved;
};
std::variant<ChangeRequest, HttpResponse> admit_change(AppState& state, Request& req,
                                                       std::string_view signed_path,
                                                       std::string_view session,
                                                       std::string_view path) {
  auto admitted = admit(state, req, signed_path, session, path);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  auto& [caller, context] = std::get<0>(admitted);
  auto folder = require_file_folder(context);
  if (auto* refused = std::get_if<ErrorReply>(&folder)) return HttpResponse(*refused);
  if (!caller.permissions.allows(PermissionFlag::kCanGit))
    return HttpResponse(role_not_permitted_reply(permission_label::kGitChanges));
  auto& f = std::get<FileContext::Folder>(folder);
  auto resolved = resolve_in_root(f.root, f.path);
  if (!resolved) return HttpResponse(file_error_reply(resolved.error()));
  return ChangeRequest{std::move(caller), std::move(f), std::move(*resolved)};
}

// Everything the commit job needs, copied: it may outlive the request.
struct CommitJob {
  GitBounds bounds;
  std::string base;
  std::string requested;
  std::string message;  // as sent
  std::optional<std::vector<std::string>> files;
  bool push = false;
  std::string actor;
  std::string role;
  std::string session;
};

struct CommitOutcome {
  std::string hash;
  bool pushed = false;
  std::optional<std::string> push_error;
};

Result<CommitOutcome, GitError> run_commit(const CommitJob& job) {
  auto root = find_repo_root(job.requested);
  if (!root) return fail(GitError::not_a_repo());
  auto repo = pin_repo(job.requested, job.bounds);
  if (!repo) return fail(GitError::not_a_repo());
  auto git = [&](const std::string& folder, const std::vector<std::string>& args) {
    return run_pinned_git(*repo, folder, args, GitTrust::kAsUser);
  };
  const std::string message(trim_space(job.message));
  if (message.empty()) return fail(GitError::rejected("commit message required"));
  std::vector<std::string> add, commit;
  std::string add_in = *root;
  if (!job.files) {
    add = {"add", "-A", "--", "."};
    add_in = job.requested;
    commit = {"commit", "-m", message};
  } else {
    if (job.files->empty()) return fail(GitError::rejected("no files selected to commit"));
    std::vector<std::string> paths;
    for (const auto& f : *job.files) {
      auto entry = resolve_entry_in_root(job.base, f);
      if (!entry) return fail(GitError::rejected(f + ": file not found"));
      paths.push_back(utf8_lossy(entry->path()));
    }
    add = {"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    commit = {"commit", "-m", message, "--"};
    commit.insert(commit.end(), paths.begin(), paths.end());
  }
  if (auto staged = git(add_in, add); !staged) return fail(staged.error());
  if (auto made = git(*root, commit); !made) return fail(made.error());

  // The commit is made: it is audited from here on, whatever follows and
  // whether or not the route still waits.
  CommitOutcome out;
  auto hash = git(*root, {"rev-parse", "--short", "HEAD"});
  if (hash) {
    out.hash = std::string(trim_space(*hash));
    if (job.push) {
      if (auto pushed = git_push(*repo)) {
        out.pushed = true;
      } else {
        log_err("git: push failed: " + hide_url_credentials(git_error_text(pushed.error())));
        out.push_error = std::string(kPushFailed);
      }
    }
  }
  record_audit_event(job.actor, job.role, AuditKind::kGitCommit, job.session,
                     git_commit_audit_detail(job.message, out.pushed));
  if (!hash) return fail(hash.error());
  return out;
}

// A turn at building a change list or a diff, held until its reply is
// sent; the busy refusal when none comes in time.
std::variant<std::shared_ptr<const void>, HttpResponse> listing_turn(AppState& state) {
  auto permit = state.git_listing_permits.acquire_within(
      std::chrono::duration_cast<std::chrono::milliseconds>(AppState::kGitListingPatience),
      AppState::kGitListingWaiting);
  if (!permit) return HttpResponse(slow_down_reply());
  return std::shared_ptr<const void>(std::make_shared<FifoSemaphore::Permit>(std::move(*permit)));
}

// A diff's text written into the reply as git writes it, escaped as a JSON
// string: the reply is the only copy of a text that may be many megabytes.
class JsonDiffText : public DiffTextSink {
 public:
  explicit JsonDiffText(std::string& out) : out_(out), start_(out.size()) {}
  void add(std::string_view bytes) override { put(text_.add(bytes)); }
  void restart() override {
    out_.resize(start_);
    text_ = Utf8LossyStream{};
    shown_ = false;
  }
  void finish() override { put(text_.finish()); }
  bool shown() const override { return shown_; }

 private:
  void put(std::string_view text) {
    for (std::size_t i = 0; !shown_ && i < text.size();) {
      auto c = utf8_decode_at(text, i);
      shown_ = !c || !is_unicode_space(*c);
    }
    json::append_json_string_content(out_, text);
  }
  std::string& out_;
  const std::size_t start_;
  Utf8LossyStream text_;
  bool shown_ = false;
};

// Room for a diff of the file: its size and the marks a diff and JSON add
// to each line. Room that is never written costs no memory, while growing
// a large string copies it whole.
std::size_t diff_room(const std::string& path) {
  constexpr std::size_t kCap = 256u << 20;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto size = static_cast<std::size_t>(st.st_size);
  return std::min(kCap, size + size / 2 + 4096);
}

}  // namespace

std::string change_list_text(const std::string& cwd, const ChangeList& list) {
  // The text the value would dump to, without a map per change: only where
  // every string is valid UTF-8, which the dump would otherwise mend.
  bool plain = is_valid_utf8(cwd);
  std::size_t room = cwd.size() + 40;
  for (const auto& c : list.changes) {
    plain = plain && is_valid_utf8(c.status) && is_valid_utf8(c.path);
    room += c.path.size() + c.status.size() + 32;
  }
  if (!plain) {
    Json changes = Json::array();
    for (const auto& c : list.changes) changes.push_back(Json{{"path", c.path}, {"status", c.status}});
    return json::dump(Json{{"changes", std::move(changes)}, {"cwd", cwd}, {"git", list.git}});
  }
  std::string out;
  out.reserve(room);
  out += "{\"changes\":[";
  for (std::size_t i = 0; i < list.changes.size(); ++i) {
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    json::append_json_string(out, list.changes[i].path);
    out += ",\"status\":";
    json::append_json_string(out, list.changes[i].status);
    out += '}';
  }
  out += "],\"cwd\":";
  json::append_json_string(out, cwd);
  out += list.git ? ",\"git\":true}" : ",\"git\":false}";
  return out;
}

std::chrono::milliseconds commit_deadline() {
  return std::chrono::milliseconds(g_commit_deadline_ms.load());
}

void set_commit_deadline(std::chrono::milliseconds deadline) {
  g_commit_deadline_ms.store(deadline.count());
}

std::string hide_url_credentials(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (auto scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/?#'\" \t\r\n", start);
    const std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(from, start - from));
    out.append("***");
    from = start + at;
  }
  out.append(text.substr(from));
  return out;
}

ErrorReply git_error_reply(const GitError& error) {
  if (error.kind != GitError::Kind::kFailed) return bad_request_reply(git_error_text(error));
  log_err("git: " + hide_url_credentials(git_error_text(error)));
  return bad_request_reply(kCouldNotFinish);
}

HttpResponse git_info_route(AppState& state, Request& req) {
  FileQuery q;
  auto admitted = admit_query(state, req, q);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& context = std::get<0>(admitted).second;
  const auto* folder = std::get_if<FileContext::Folder>(&context.outcome);
  if (!folder) return HttpResponse::json(200, json::to_json(GitInfo{}));
  auto resolved = resolve_in_root(folder->root, folder->path);
  if (!resolved) return file_error_reply(resolved.error());
  const auto& caller = std::get<0>(admitted).first;
  return HttpResponse::json(200, json::to_json(git_info(resolved->path, git_bounds(caller))));
}

HttpResponse git_commit_route(AppState& state, Request& req) {
  const auto& body = req.body_value<GitCommitBody>();
  auto admitted = admit_change(state, req, "/git/commit", body.session, body.path);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  auto& change = std::get<ChangeRequest>(admitted);
  CommitJob job{git_bounds(change.caller),
                change.folder.root,
                change.resolved.path,
                body.message,
                body.files,
                body.push,
                caller_actor(change.caller),
                std::string(role_name(change.caller.permissions.role)),
                body.session};

  auto done = std::make_shared<std::promise<Result<CommitOutcome, GitError>>>();
  auto outcome = done->get_future();
  state.blocking.submit([job = std::move(job), done] {
    try {
      done->set_value(run_commit(job));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // Past the deadline the job runs on unobserved (and still audits).
  if (outcome.wait_for(commit_deadline()) != std::future_status::ready)
    return bad_request_reply("the commit took too long");
  try {
    auto made = outcome.get();
    if (!made) return git_error_reply(made.error());
    return HttpResponse::json(
        200, Json{{"hash", made->hash},
                  {"push", made->pushed},
                  {"pushError", made->push_error ? Json(*made->push_error) : Json(nullptr)}});
  } catch (const std::exception&) {
    return bad_request_reply("commit failed");
  }
}

HttpResponse git_discard_route(AppState& state, Request& req) {
  const auto& body = req.body_value<GitDiscardBody>();
  auto admitted = admit_change(state, req, "/git/discard", body.session, body.path);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  auto& change = std::get<ChangeRequest>(admitted);
  std::vector<std::string> files = body.files;
  if (files.empty() && !body.path.empty()) files.push_back(body.path);
  if (auto discarded = discard_files(change.folder.root, files, git_bounds(change.caller));
      !discarded)
    return git_error_reply(discarded.error());
  record_audit_event(caller_actor(change.caller), "full", AuditKind::kGitDiscard, body.session,
                     Json{{"files", files}, {"path", body.path}});
  return HttpResponse::json(200, Json{{"ok", true}});
}

HttpResponse fs_changes_route(AppState& state, Request& req) {
  FileQuery q;
  auto admitted = admit_query(state, req, q);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& [caller, context] = std::get<0>(admitted);
  const auto* folder = std::get_if<FileContext::Folder>(&context.outcome);
  if (!folder) return HttpResponse::json_text(200, change_list_text("", ChangeList{}));
  auto resolved = resolve_in_root(folder->root, folder->path);
  if (!resolved) return file_error_reply(resolved.error());
  auto turn = listing_turn(state);
  if (auto* busy = std::get_if<HttpResponse>(&turn)) return *busy;
  auto r = HttpResponse::json_text(
      200, change_list_text(folder->root,
                            list_changes(folder->root, resolved->path, git_bounds(caller))));
  r.held_until_sent = std::move(std::get<0>(turn));
  return r;
}

HttpResponse fs_diff_route(AppState& state, Request& req) {
  FileQuery q;
  auto admitted = admit_query(state, req, q);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) return *refused;
  const auto& caller = std::get<0>(admitted).first;
  auto folder = require_file_folder(std::get<0>(admitted).second);
  if (auto* refused = std::get_if<ErrorReply>(&folder)) return *refused;
  const auto& f = std::get<FileContext::Folder>(folder);
  auto resolved = resolve_in_root(f.root, f.path);
  if (!resolved) return file_error_reply(resolved.error());
  auto turn = listing_turn(state);
  if (auto* busy = std::get_if<HttpResponse>(&turn)) return *busy;
  // Written as text: a diff may be many megabytes.
  HttpResponse r;
  r.content_type = "application/json";
  r.body.reserve(diff_room(resolved->path));
  r.body = "{\"diff\":\"";
  JsonDiffText text(r.body);
  const auto [git, untracked] = file_diff_into(resolved->path, git_bounds(caller), text);
  r.body += std::string("\",\"git\":") + (git ? "true" : "false") +
            ",\"untracked\":" + (untracked ? "true}" : "false}");
  r.held_until_sent = std::move(std::get<0>(turn));
  return r;
}

}  // namespace quarlo
