#include "files/git.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "files/path_guard.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/numbers.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// What git left behind: its exit (128 + a signal), and both outputs whole.
struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string as_text(std::string bytes) {
  return is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
}

// Where a run's standard output goes as it arrives; nothing: into the
// run's `out`.
using OutputSink = std::function<void(std::string_view)>;

// Reads both pipes until both end, whichever has something; neither can
// stall git by filling up.
void read_both(UniqueFd out_fd, UniqueFd err_fd, std::string& out, std::string& err,
               const OutputSink* sink) {
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  char buf[1 << 16];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (i == 0 && sink)
          (*sink)(std::string_view(buf, static_cast<std::size_t>(n)));
        else
          into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll passes over it from now on
        --open;
      }
    }
  }
}

// Starts git with `env` and waits for it; the error is the system's text
// when it could not be started.
Result<GitRun, std::string> run_git_process(const std::string& folder,
                                            const std::vector<std::string>& args,
                                            std::map<std::string, std::string> env,
                                            const OutputSink* sink = nullptr) {
  auto path = env.find("PATH");
  if (!find_program("git", path == env.end() ? "/usr/local/bin:/usr/bin:/bin" : path->second))
    return fail(errno_text(ENOENT));
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return fail(errno_text(errno));

  SpawnOptions opts;
  opts.argv = {"git", "-C", folder};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  opts.stderr_fd = err->write.get();
  auto pid = spawn_process(opts);
  if (!pid) {
    // "cannot start git: <the system's text>"
    const auto colon = pid.error().rfind(": ");
    return fail(colon == std::string::npos ? pid.error() : pid.error().substr(colon + 2));
  }
  out->write.reset();
  err->write.reset();
  GitRun run;
  read_both(std::move(out->read), std::move(err->read), run.out, run.err, sink);
  run.status = wait_exit_status(*pid);
  return run;
}

std::map<std::string, std::string> env_with(const std::map<std::string, std::string>& extra) {
  auto env = env_snapshot();
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Config values for one run, given as git's own -c would give them
// (GIT_CONFIG_COUNT and its pairs, after any the daemon's environment has),
// so that names holding "=" or "." survive.
void add_config(std::map<std::string, std::string>& env,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t n = 0;
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end())
    n = parse_unsigned<std::size_t>(it->second).value_or(0);
  for (const auto& [key, value] : pairs) {
    env["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
    env["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
    ++n;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(n);
}

std::map<std::string, std::string> pinned_env(const PinnedRepo& repo,
                                              const std::map<std::string, std::string>& extra) {
  auto env = env_with(extra);
  env["GIT_DIR"] = repo.git_dir;
  env["GIT_WORK_TREE"] = repo.work_tree;
  return env;
}

// A hooks folder nothing can be put in: git finds no hook there.
constexpr std::string_view kNoHooks = "/dev/null";

// What a read-only run starts from: no fsmonitor, no hooks, the index never
// written (so no hook waits on its change either), no pager, no prompt.
std::map<std::string, std::string> read_only_env(const PinnedRepo& repo) {
  auto env = pinned_env(repo, {});
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_PAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  add_config(env, {{"core.fsmonitor", "false"}, {"core.hooksPath", std::string(kNoHooks)}});
  return env;
}

// What a read needs of the configuration (every scope, includes followed):
// the names of the filter drivers it defines, and whether it names a remote
// (what `git remote` lists). Reading configuration runs nothing.
struct ConfigNames {
  std::vector<std::string> filters;
  bool has_remote = false;
};

// Nothing when it cannot be read.
std::optional<ConfigNames> read_config_names(const PinnedRepo& repo) {
  auto run = run_git_process(repo.work_tree,
                             {"config", "-z", "--name-only", "--get-regexp", "^(filter|remote)\\."},
                             read_only_env(repo));
  // 1: no such key at all.
  if (!run || (run->status != 0 && run->status != 1)) return std::nullopt;
  ConfigNames names;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // <section>.<name>.<setting>, where the name may hold dots of its own;
    // a key without a name (remote.pushDefault) names no remote.
    const auto last = key.rfind('.');
    if (key.starts_with("remote.")) {
      if (last != std::string_view::npos && last > 7) names.has_remote = true;
      continue;
    }
    if (!key.starts_with("filter.") || last == std::string_view::npos || last <= 7) continue;
    std::string name(key.substr(7, last - 7));
    if (std::find(names.filters.begin(), names.filters.end(), name) == names.filters.end())
      names.filters.push_back(std::move(name));
  }
  return names;
}

// The environment of a read-only run: every filter driver stripped of its
// programs (git then runs none and passes content through) and not
// required (a required filter without a program would stop git).
std::map<std::string, std::string> read_only_run_env(const PinnedRepo& repo,
                                                     const ConfigNames& names) {
  auto env = read_only_env(repo);
  std::vector<std::pair<std::string, std::string>> off;
  for (const auto& name : names.filters) {
    for (const char* what : {".clean", ".smudge", ".process"}) off.emplace_back("filter." + name + what, "");
    off.emplace_back("filter." + name + ".required", "false");
  }
  add_config(env, off);
  return env;
}

// What a read adds to git's own arguments: no program named by the
// configuration or attributes turns the texts, and git is not started in
// submodules, whose configuration is their own.
const std::vector<std::string> kReadOnlyDiff = {"--no-ext-diff", "--no-textconv"};
constexpr std::string_view kNoSubmoduleRuns = "--ignore-submodules=dirty";

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The number right after the first `label` in the line; 0 without one, or
// when it does not fit.
std::uint64_t number_after(std::string_view line, std::string_view label) {
  const auto at = line.find(label);
  if (at == std::string_view::npos) return 0;
  std::uint64_t v = 0;
  bool any = false;
  for (std::size_t i = at + label.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(line[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// git's C-style escapes inside a quoted path (\\ \a \b \t \n \v \f \r \"
// and a backslash with three octal digits, for one byte).
std::string unquote_git_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[i + 1];
    const char* simple = "a\ab\bt\tn\nv\vf\fr\r\"\"\\\\";
    bool done = false;
    for (const char* p = simple; *p; p += 2) {
      if (*p == c) {
        out.push_back(p[1]);
        ++i;
        done = true;
        break;
      }
    }
    if (done) continue;
    auto octal = [](char d) { return d >= '0' && d <= '7'; };
    if (i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);  // an escape git does not write: kept as it is
  }
  return out;
}

// The path below the repository root, as git takes it (text).
std::string relative_to_root(const std::string& root, const std::string& path) {
  return as_text(path_below(root, path).value_or(path));
}

}  // namespace

std::string git_error_text(const GitError& error) {
  return error.kind == GitError::Kind::kNotARepo ? "not a git repository" : error.text;
}

std::optional<std::string> find_repo_root(const std::string& path) {
  std::string dir = is_folder(path) ? path : parent_path(path);
  if (dir == "." || (dir == path && !is_folder(path))) return std::nullopt;
  for (;;) {
    struct stat st {};
    if (::stat(path_join(dir, ".git").c_str(), &st) == 0) return dir;
    const std::string up = parent_path(dir);
    if (up == dir || up == ".") return std::nullopt;
    dir = up;
  }
}

namespace {

// The path a small file of git's names after `prefix`, read as git reads it
// (line ends dropped, relative to `folder`); nothing for any other content.
std::optional<std::string> path_named_in(const std::string& file, std::string_view prefix,
                                         const std::string& folder) {
  auto bytes = read_file(file);
  if (!bytes || !*bytes || (*bytes)->size() > 4096) return std::nullopt;
  std::string_view text = **bytes;
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || path_holds_nul(text)) return std::nullopt;
  return text.starts_with('/') ? std::string(text) : path_join(folder, text);
}

// A git folder's `commondir` (the main repository's git folder, for a
// linked work tree); nothing without one, "" when it cannot be read.
std::optional<std::string> common_dir_of(const std::string& git_dir) {
  const std::string file = path_join(git_dir, "commondir");
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return path_named_in(file, "", git_dir).value_or("");
}

bool inside(const std::string& path, const std::string& folder) {
  return path_below(canonical_path(folder).value_or(folder), path).has_value();
}

// A git folder git may be sent to: a folder, not in the data directory,
// inside the work tree or one of the bounds' folders.
std::optional<std::string> allowed_git_folder(const std::string& path, const std::string& work_tree,
                                              const GitBounds& bounds) {
  auto canonical = canonical_path(path);
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (inside(*canonical, data_dir())) return std::nullopt;
  if (inside(*canonical, work_tree) || !bounds.folders) return canonical;
  for (const auto& folder : *bounds.folders)
    if (inside(*canonical, folder)) return canonical;
  return std::nullopt;
}

}  // namespace

std::optional<PinnedRepo> pin_repo(const std::string& path, const GitBounds& bounds) {
  auto root = find_repo_root(path);
  if (!root) return std::nullopt;
  auto work_tree = canonical_path(*root);
  if (!work_tree) return std::nullopt;
  const std::string dot_git = path_join(*work_tree, ".git");
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string target = dot_git;
  if (S_ISREG(st.st_mode)) {
    // A linked work tree's or a submodule's "gitdir: <path>".
    auto linked = path_named_in(dot_git, "gitdir: ", *work_tree);
    if (!linked) return std::nullopt;
    target = *linked;
  }
  auto git_dir = allowed_git_folder(target, *work_tree, bounds);
  if (!git_dir) return std::nullopt;
  if (auto common = common_dir_of(*git_dir)) {
    if (common->empty() || !allowed_git_folder(*common, *work_tree, bounds)) return std::nullopt;
  }
  return PinnedRepo{std::move(*work_tree), std::move(*git_dir)};
}

namespace {

Result<std::string, GitError> git_outcome(Result<GitRun, std::string> run) {
  if (!run) return fail(GitError::failed(run.error()));
  if (run->status != 0) return fail(GitError::failed(std::string(trim_space(as_text(std::move(run->err))))));
  return as_text(std::move(run->out));
}

}  // namespace

Result<std::string, GitError> run_git(const std::string& folder, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra_env) {
  return git_outcome(run_git_process(folder, args, env_with(extra_env)));
}

Result<std::string, GitError> run_pinned_git(const PinnedRepo& repo, const std::string& folder,
                                             const std::vector<std::string>& args, GitTrust trust,
                                             const std::map<std::string, std::string>& extra_env) {
  if (trust == GitTrust::kAsUser) return git_outcome(run_git_process(folder, args, pinned_env(repo, extra_env)));
  auto names = read_config_names(repo);
  if (!names) return fail(GitError::failed("the repository's configuration cannot be read"));
  auto env = read_only_run_env(repo, *names);
  for (const auto& [k, v] : extra_env) env[k] = v;
  return git_outcome(run_git_process(folder, args, std::move(env)));
}

void read_status_summary(std::string_view output, GitInfo& info) {
  for_each_line(output, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.size() == 1) {
      if (line[0] != ' ') ++info.staged;
      return;
    }
    if (line.size() >= 3 && line.starts_with("## ")) {
      std::string_view rest = line.substr(3);
      if (rest.size() >= 18 && rest.starts_with("No commits yet on ")) rest.remove_prefix(18);
      info.branch = std::string(rest.substr(0, std::min(rest.find("..."), rest.find(' '))));
      info.ahead = number_after(line, "ahead ");
      info.behind = number_after(line, "behind ");
      return;
    }
    if (line.starts_with("??")) {
      ++info.untracked;
      return;
    }
    if (line[0] != ' ') ++info.staged;
    if (line[1] != ' ') ++info.unstaged;
  });
}

namespace {

// A repository a read is made in, with the environment of its read-only
// runs (the filter drivers read once for all the runs of one operation;
// nothing when they could not be read).
struct Reading {
  PinnedRepo repo;
  std::optional<std::map<std::string, std::string>> env;
  bool has_remote = false;
};
std::optional<Reading> open_for_reading(const std::string& path, const GitBounds& bounds) {
  auto repo = pin_repo(path, bounds);
  if (!repo) return std::nullopt;
  Reading r{std::move(*repo), std::nullopt, false};
  if (auto names = read_config_names(r.repo)) {
    r.env = read_only_run_env(r.repo, *names);
    r.has_remote = names->has_remote;
  }
  return r;
}

Result<std::string, GitError> read_git(const Reading& r, const std::string& folder,
                                       const std::vector<std::string>& args) {
  if (!r.env) return fail(GitError::failed("the repository's configuration cannot be read"));
  return git_outcome(run_git_process(folder, args, *r.env));
}

}  // namespace

GitInfo git_info(const std::string& path, const GitBounds& bounds) {
  auto r = open_for_reading(path, bounds);
  if (!r) return {};
  auto status = read_git(*r, r->repo.work_tree,
                         {"status", "--porcelain=v1", "--branch", std::string(kNoSubmoduleRuns)});
  if (!status) return {};
  GitInfo info;
  read_status_summary(*status, info);
  // From the configuration read already, not a run of `git remote`.
  info.hasRemote = r->has_remote;
  info.git = true;
  return info;
}

std::optional<std::pair<std::string, std::string>> read_change_line(std::string_view line) {
  if (line.size() < 4) return std::nullopt;
  std::string_view text = line.substr(3);
  if (auto arrow = text.find(" -> "); arrow != std::string_view::npos) text.remove_prefix(arrow + 4);
  std::string path;
  if (text.starts_with('"')) {
    text.remove_prefix(1);
    if (text.ends_with('"')) text.remove_suffix(1);
    path = unquote_git_path(text);
  } else {
    if (text.ends_with('"')) text.remove_suffix(1);
    path = std::string(text);
  }
  return std::pair{std::string(line.substr(0, 2)), std::move(path)};
}

ChangeList list_changes(const std::string& base, const std::string& folder, const GitBounds& bounds) {
  const std::string working = is_folder(folder) ? folder : parent_path(folder);
  if (working == "." || (working == folder && !is_folder(folder))) return {};
  auto r = open_for_reading(working, bounds);
  if (!r) return {};
  ChangeList list{true, {}};
  auto status = read_git(*r, working,
                         {"status", "--porcelain=v1", std::string(kNoSubmoduleRuns), "--", "."});
  if (!status) return list;
  const std::string& canon_root = r->repo.work_tree;
  const std::string canon_base = canonical_path(base).value_or(base);
  for_each_line(*status, [&](std::string_view line) {
    auto change = read_change_line(line);
    if (!change) return;
    auto rel = path_below(canon_base, canon_root + "/" + change->second);
    if (!rel || rel->empty()) return;
    list.changes.push_back(Change{std::move(change->first), as_text(std::move(*rel))});
  });
  return list;
}

namespace {

// Keeps the text whole, for file_diff.
class CollectedDiff : public DiffTextSink {
 public:
  void add(std::string_view bytes) override { bytes_.append(bytes); }
  void restart() override { bytes_.clear(); }
  void finish() override {}
  bool shown() const override { return !trim_space(bytes_).empty(); }
  std::string take() { return as_text(std::move(bytes_)); }

 private:
  std::string bytes_;
};

}  // namespace

std::pair<bool, bool> file_diff_into(const std::string& path, const GitBounds& bounds,
                                     DiffTextSink& sink) {
  auto r = open_for_reading(path, bounds);
  if (!r) return {false, false};
  const OutputSink into = [&sink](std::string_view bytes) { sink.add(bytes); };
  // The folder as found, so that the path's own spelling of it comes off.
  const std::string root = find_repo_root(path).value_or(r->repo.work_tree);
  if (r->env) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), kReadOnlyDiff.begin(), kReadOnlyDiff.end());
    args.insert(args.end(), {std::string(kNoSubmoduleRuns), "HEAD", "--", relative_to_root(root, path)});
    auto against_head = run_git_process(root, args, *r->env, &into);
    sink.finish();
    if (against_head && against_head->status == 0 && sink.shown()) return {true, false};
  }
  // No commit yet, an untracked file or an unchanged one: the whole file
  // against nothing. git answers 1 when there are differences.
  sink.restart();
  if (!r->env) {
    sink.finish();
    return {true, false};
  }
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), kReadOnlyDiff.begin(), kReadOnlyDiff.end());
  args.insert(args.end(), {"--no-index", "--", "/dev/null", path});
  auto whole = run_git_process(root, args, *r->env, &into);
  if (!whole) {
    sink.restart();
    sink.finish();
    return {true, false};
  }
  sink.finish();
  return {true, sink.shown()};
}

FileDiff file_diff(const std::string& path, const GitBounds& bounds) {
  CollectedDiff text;
  const auto [git, untracked] = file_diff_into(path, bounds, text);
  return FileDiff{text.take(), git, untracked};
}

Result<void, GitError> discard_files(const std::string& base, const std::vector<std::string>& files,
                                     const GitBounds& bounds) {
  if (files.empty()) return fail(GitError::rejected("no files to discard"));
  for (const auto& file : files) {
    auto entry = resolve_entry_in_root(base, file);
    if (!entry) return fail(GitError::rejected(file + ": file not found"));
    const std::string path = entry->path();
    struct stat own {};
    const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (is_folder(path) && !link)
      return fail(GitError::rejected(file + " is a folder \u2014 discard one file at a time"));
    auto root = find_repo_root(path);
    if (!root || !path_below(*root, path)) return fail(GitError::not_a_repo());
    auto repo = pin_repo(path, bounds);
    if (!repo) return fail(GitError::not_a_repo());
    const std::string rel = relative_to_root(*root, path);
    const auto env = pinned_env(*repo, {});
    // A git that cannot even start says nothing about the file: deleting it
    // then would throw away a tracked file, not its changes.
    auto in_head = run_git_process(*root, {"cat-file", "-e", "HEAD:" + rel}, env);
    if (!in_head) return fail(GitError::failed(in_head.error()));
    if (in_head->status == 0) {
      if (auto restored = git_outcome(run_git_process(*root, {"checkout", "HEAD", "--", rel}, env));
          !restored)
        return fail(restored.error());
      continue;
    }
    auto removed = run_git_process(*root, {"rm", "-f", "-q", "--", rel}, env);
    if (!removed) return fail(GitError::failed(removed.error()));
    if (removed->status == 0) continue;
    // Not known to git: the file goes from the disk, through the folder the
    // guard resolved, never through a link swapped in since.
    auto dir = open_resolved(entry->parent, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(GitError::failed(file + ": " + errno_text(ENOENT)));
    if (::unlinkat(dir->get(), entry->name.c_str(), 0) != 0)
      return fail(GitError::failed(file + ": " + errno_text(errno)));
  }
  return {};
}

Result<std::string, GitError> git_push(const PinnedRepo& repo) {
  return run_pinned_git(repo, repo.work_tree, {"push"}, GitTrust::kAsUser,
                        {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}});
}

Result<std::string, GitError> git_push(const std::string& repo_root) {
  auto repo = pin_repo(repo_root);
  if (!repo) return fail(GitError::not_a_repo());
  return git_push(*repo);
}

}  // namespace quarlo
