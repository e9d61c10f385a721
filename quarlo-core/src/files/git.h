// The daemon's only user of the `git` program: finding the repository of a
// folder or file, running git in it, and turning its output into the small
// results the git and change routes answer with (a status summary, the
// changed files under a folder, the diff of one file), discarding changes to
// chosen files, and pushing.
//
// git is found on the PATH of the daemon's environment and started through
// the one spawn helper as `git -C <folder> <args…>`: never a shell, standard
// input /dev/null, both outputs read whole and at once (a full standard
// error pipe never stalls git). No time or size limit here; callers that
// need a deadline (the commit) impose it. Paths handed to git always follow
// "--", and -C always gets an absolute folder, so a file named "-rf" is a
// file. Synchronous, without state or locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

struct GitError {
  enum class Kind {
    kNotARepo,  // no repository holds the path
    kRejected,  // a finished sentence for the user, shown as it is
    kFailed,    // git or the file system failed: logged, never shown
  };
  Kind kind = Kind::kFailed;
  std::string text;  // kRejected and kFailed

  static GitError not_a_repo() { return {Kind::kNotARepo, {}}; }
  static GitError rejected(std::string t) { return {Kind::kRejected, std::move(t)}; }
  static GitError failed(std::string t) { return {Kind::kFailed, std::move(t)}; }
  bool operator==(const GitError&) const = default;
};

// "not a git repository" for kNotARepo, else the carried text.
std::string git_error_text(const GitError& error);

// The first folder, from the path itself when it is a folder (links
// followed) or else its parent, upwards, that holds an entry `.git` (a
// folder or a file).
std::optional<std::string> find_repo_root(const std::string& path);

// Runs `git -C <folder> <args…>` with the overlay's environment plus
// `extra_env`. Exit 0: standard output as text (lossy UTF-8); any other exit
// or a signal: kFailed with standard error, trimmed; a start failure: kFailed
// with the system's text.
Result<std::string, GitError> run_git(const std::string& folder, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra_env = {});

// The status summary of a repository; written with its members in this
// order, `branch` left out when there is none.
struct GitInfo {
  bool git = false;
  std::optional<std::string> branch;
  std::uint64_t staged = 0;
  std::uint64_t unstaged = 0;
  std::uint64_t untracked = 0;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  bool hasRemote = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("git", &GitInfo::git), json::skip_empty("branch", &GitInfo::branch),
                      json::field("staged", &GitInfo::staged),
                      json::field("unstaged", &GitInfo::unstaged),
                      json::field("untracked", &GitInfo::untracked),
                      json::field("ahead", &GitInfo::ahead), json::field("behind", &GitInfo::behind),
                      json::field("hasRemote", &GitInfo::hasRemote)};
  }
  bool operator==(const GitInfo&) const = default;
};

// Reads `git status --porcelain=v1 --branch` into the branch and the counts
// (`git` and `hasRemote` untouched). Lines end at LF, a CR before it dropped;
// a last line without LF counts.
void read_status_summary(std::string_view output, GitInfo& info);

// Never fails: no repository, or a status that cannot be read, gives the
// empty summary.
GitInfo git_info(const std::string& path);

struct Change {
  std::string status;  // the two status letters, as git wrote them
  std::string path;    // relative to the base folder
  bool operator==(const Change&) const = default;
};
struct ChangeList {
  bool git = false;
  std::vector<Change> changes;
  bool operator==(const ChangeList&) const = default;
};

// One line of `git status --porcelain=v1`: its status letters and the path
// it names (the new name of a rename), as bytes; nothing for a line shorter
// than 4 bytes. A path git quoted loses its quotes and has git's escapes
// decoded; one it did not quote is kept as it is (a final quote dropped).
std::optional<std::pair<std::string, std::string>> read_change_line(std::string_view line);

// The changed files under `folder` (its parent when it is a file), relative
// to `base`, in git's order. Never fails.
ChangeList list_changes(const std::string& base, const std::string& folder);

struct FileDiff {
  std::string diff;
  bool git = false;
  bool untracked = false;  // the text is the file against an empty file
  bool operator==(const FileDiff&) const = default;
};
FileDiff file_diff(const std::string& path);

// Throws away the changes to `files`, each named relative to `base` and
// located by the path guard without resolving its last name; the first
// failure ends the work, files before it stay discarded.
Result<void, GitError> discard_files(const std::string& base, const std::vector<std::string>& files);

// `git push` in the repository, never asking anything of anyone.
Result<std::string, GitError> git_push(const std::string& repo_root);

}  // namespace quarlo
