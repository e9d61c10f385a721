#include "files/git.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/path_guard.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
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

// Reads both pipes until both end, whichever has something; neither can
// stall git by filling up.
void read_both(UniqueFd out_fd, UniqueFd err_fd, std::string& out, std::string& err) {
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
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll passes over it from now on
        --open;
      }
    }
  }
}

// Starts git and waits for it; the error is the system's text when it could
// not be started.
Result<GitRun, std::string> run_git_process(const std::string& folder,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& extra_env) {
  auto env = env_snapshot();
  for (const auto& [k, v] : extra_env) env[k] = v;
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
  read_both(std::move(out->read), std::move(err->read), run.out, run.err);
  run.status = wait_exit_status(*pid);
  return run;
}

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

Result<std::string, GitError> run_git(const std::string& folder, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra_env) {
  auto run = run_git_process(folder, args, extra_env);
  if (!run) return fail(GitError::failed(run.error()));
  if (run->status != 0) return fail(GitError::failed(std::string(trim_space(as_text(std::move(run->err))))));
  return as_text(std::move(run->out));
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

GitInfo git_info(const std::string& path) {
  auto root = find_repo_root(path);
  if (!root) return {};
  auto status = run_git(*root, {"status", "--porcelain=v1", "--branch"});
  if (!status) return {};
  GitInfo info;
  read_status_summary(*status, info);
  auto remotes = run_git(*root, {"remote"});
  info.hasRemote = remotes && !trim_space(*remotes).empty();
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

ChangeList list_changes(const std::string& base, const std::string& folder) {
  const std::string working = is_folder(folder) ? folder : parent_path(folder);
  if (working == "." || (working == folder && !is_folder(folder))) return {};
  auto root = find_repo_root(working);
  if (!root) return {};
  ChangeList list{true, {}};
  auto status = run_git(working, {"status", "--porcelain=v1", "--", "."});
  if (!status) return list;
  const std::string canon_root = canonical_path(*root).value_or(*root);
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

FileDiff file_diff(const std::string& path) {
  auto root = find_repo_root(path);
  if (!root) return {};
  auto against_head = run_git(*root, {"diff", "HEAD", "--", relative_to_root(*root, path)});
  if (against_head && !trim_space(*against_head).empty())
    return FileDiff{std::move(*against_head), true, false};
  // No commit yet, an untracked file or an unchanged one: the whole file
  // against nothing. git answers 1 when there are differences.
  auto whole = run_git_process(*root, {"diff", "--no-index", "--", "/dev/null", path}, {});
  if (!whole) return FileDiff{"", true, false};
  std::string text = as_text(std::move(whole->out));
  const bool shown = !trim_space(text).empty();
  return FileDiff{std::move(text), true, shown};
}

Result<void, GitError> discard_files(const std::string& base, const std::vector<std::string>& files) {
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
    const std::string rel = relative_to_root(*root, path);
    // A git that cannot even start says nothing about the file: deleting it
    // then would throw away a tracked file, not its changes.
    auto in_head = run_git_process(*root, {"cat-file", "-e", "HEAD:" + rel}, {});
    if (!in_head) return fail(GitError::failed(in_head.error()));
    if (in_head->status == 0) {
      if (auto restored = run_git(*root, {"checkout", "HEAD", "--", rel}); !restored)
        return fail(restored.error());
      continue;
    }
    auto removed = run_git_process(*root, {"rm", "-f", "-q", "--", rel}, {});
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

Result<std::string, GitError> git_push(const std::string& repo_root) {
  return run_git(repo_root, {"push"},
                 {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}});
}

}  // namespace quarlo
