// The git routes and the change routes: GET /git/info, POST /git/commit,
// POST /git/discard, GET /fs/changes and GET /fs/diff. Each authenticates,
// runs the file request context and its refusals, for the two POSTs needs
// role `full` with `canGit`, resolves the path with the path guard before
// any git command, then calls the git module (git.h).
//
// The commit runs as a job of the blocking pool with copies of everything
// it needs, and the route waits for it up to a deadline; the job writes its
// own audit entry once its commit is made, so a commit that outlives the
// route is still audited, exactly once.
//
// A repository's `.git` may not lead out of the folders the caller may
// reach (GitBounds). Change lists and diffs are built whole and take a turn
// (AppState::git_listing_permits) held until their reply is sent; a diff's
// text goes from git's output straight into the reply, escaped on the way,
// so the reply is its only copy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "files/git.h"
#include "lib/json_record.h"
#include "server/error_reply.h"
#include "server/router.h"

namespace quarlo {

class AppState;

struct GitCommitBody {
  std::string session;
  std::string path;
  // Absent or null: everything under the requested folder.
  std::optional<std::vector<std::string>> files;
  std::string message;
  bool push = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &GitCommitBody::session),
                      json::optional_field("path", &GitCommitBody::path),
                      json::field("files", &GitCommitBody::files),
                      json::optional_field("message", &GitCommitBody::message),
                      json::optional_field("push", &GitCommitBody::push)};
  }
};

struct GitDiscardBody {
  std::string session;
  std::string path;
  std::vector<std::string> files;
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &GitDiscardBody::session),
                      json::optional_field("path", &GitDiscardBody::path),
                      json::optional_field("files", &GitDiscardBody::files)};
  }
};

inline constexpr std::chrono::seconds kCommitDeadline{120};
// How long POST /git/commit waits for its job (kCommitDeadline unless a test
// shortened it).
std::chrono::milliseconds commit_deadline();
void set_commit_deadline(std::chrono::milliseconds deadline);

// 400 for every kind; a Failed one logs "git: <text>" (credentials in URLs
// hidden) and answers "Git could not finish this on your computer.".
ErrorReply git_error_reply(const GitError& error);

// The user information of every URL in the text ("scheme://user:pw@host",
// "scheme://token@host") replaced by "***"; nothing else changes.
std::string hide_url_credentials(std::string_view text);

// The answer of GET /fs/changes: {"changes":[{"path","status"}...],"cwd","git"}.
std::string change_list_text(const std::string& cwd, const ChangeList& list);

HttpResponse git_info_route(AppState& state, Request& req);
HttpResponse git_commit_route(AppState& state, Request& req);
HttpResponse git_discard_route(AppState& state, Request& req);
HttpResponse fs_changes_route(AppState& state, Request& req);
HttpResponse fs_diff_route(AppState& state, Request& req);

}  // namespace quarlo
