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
//
// A folder a phone browses may be anyone's repository (an unpacked archive,
// a clone), so its configuration is not trusted with anything a phone can
// trigger. Every run names the work tree (the folder holding `.git`) and the
// git folder explicitly, so core.worktree cannot move git elsewhere, and a
// `.git` that leads outside the caller's folders is no repository. The reads
// (status, change list, diff) run nothing the repository's configuration or
// attributes name: no fsmonitor, hooks, filters, external diff or textconv,
// no git started in submodules, no index written, no prompt. Commits,
// discards and pushes keep git's normal behaviour, hooks included, as the
// person's own commands would.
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

// The folders a caller may reach, which a repository's `.git` may not lead
// out of: nothing when neither the computer's nor the device's list of
// allowed folders limits anything.
struct GitBounds {
  std::optional<std::vector<std::string>> folders;
};

// A repository as git is run in it: the folder holding its `.git` entry as
// the work tree, and the git folder that entry leads to (through a link, or
// a `gitdir:` file as of a linked work tree or a submodule), both canonical.
struct PinnedRepo {
  std::string work_tree;
  std::string git_dir;
  bool operator==(const PinnedRepo&) const = default;
};

// The repository that holds `path` (find_repo_root), pinned. Nothing when
// there is none, when its git folder or the shared folder it names
// (`commondir`) lies neither inside the work tree nor inside one of the
// bounds' folders, or lies in the data directory.
std::optional<PinnedRepo> pin_repo(const std::string& path, const GitBounds& bounds = {});

// How one run treats the repository's own configuration.
enum class GitTrust {
  kReadOnly,  // a phone's read: nothing the repository names is run or written
  kAsUser,    // a person's change: git's normal behaviour, hooks included
};

// Runs `git -C <folder> <args…>` with the overlay's environment plus
// `extra_env`. Exit 0: standard output as text (lossy UTF-8); any other exit
// or a signal: kFailed with standard error, trimmed; a start failure: kFailed
// with the system's text.
Result<std::string, GitError> run_git(const std::string& folder, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra_env = {});
// The same in a pinned repository: GIT_DIR and GIT_WORK_TREE set to it, and
// for kReadOnly the switches that keep its configuration from running
// anything (a run whose filter drivers cannot be read fails without
// running).
Result<std::string, GitError> run_pinned_git(const PinnedRepo& repo, const std::string& folder,
                                             const std::vector<std::string>& args, GitTrust trust,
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
GitInfo git_info(const std::string& path, const GitBounds& bounds = {});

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
ChangeList list_changes(const std::string& base, const std::string& folder,
                        const GitBounds& bounds = {});

struct FileDiff {
  std::string diff;
  bool git = false;
  bool untracked = false;  // the text is the file against an empty file
  bool operator==(const FileDiff&) const = default;
};
FileDiff file_diff(const std::string& path, const GitBounds& bounds = {});

// Where a diff's text goes while git writes it: the raw bytes as they come,
// a new start when the first try is given up, and the end.
class DiffTextSink {
 public:
  virtual ~DiffTextSink() = default;
  virtual void add(std::string_view bytes) = 0;
  virtual void restart() = 0;
  virtual void finish() = 0;
  // Whether the text so far holds anything but white space.
  virtual bool shown() const = 0;
};
// file_diff with its text handed to `sink` as it comes, never held whole
// here; answers `git` and `untracked`.
std::pair<bool, bool> file_diff_into(const std::string& path, const GitBounds& bounds,
                                     DiffTextSink& sink);

// Throws away the changes to `files`, each named relative to `base` and
// located by the path guard without resolving its last name; the first
// failure ends the work, files before it stay discarded.
Result<void, GitError> discard_files(const std::string& base, const std::vector<std::string>& files,
                                     const GitBounds& bounds = {});

// `git push` in the repository, never asking anything of anyone.
Result<std::string, GitError> git_push(const std::string& repo_root);
Result<std::string, GitError> git_push(const PinnedRepo& repo);

}  // namespace quarlo
