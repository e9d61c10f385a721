#include "quarlo-desktop/src/lib/terminal_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/run_dir.h"
#include "lib/digest.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "session_backend/native.h"

namespace quarlo::desktop {
namespace {

constexpr std::string_view kNotPrivate = "attach dir is not a private directory";
constexpr std::string_view kScriptPrefix = "attach-";
constexpr std::string_view kScriptSuffix = ".command";

bool attach_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

bool stale_script_name(std::string_view name) {
  return name.size() > kScriptPrefix.size() && name.starts_with(kScriptPrefix) && name.ends_with(kScriptSuffix);
}

// Scripts a terminal never ran; entries that cannot be read are left alone.
void remove_stale_scripts(const std::string& dir, int dir_fd) {
  auto listing = DirListing::open(dir);
  if (!listing) return;
  const std::time_t now = std::time(nullptr);
  while (auto name = next_dir_entry(*listing)) {
    if (!stale_script_name(*name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now - st.st_mtim.tv_sec < kAttachScriptMaxAge.count()) continue;
    (void)::unlinkat(dir_fd, name->c_str(), 0);
  }
}

// The folder, opened without following a link, once it is ours alone.
Result<UniqueFd> open_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("could not create " + dir + ": " + errno_text(errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(std::string(kNotPrivate));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid())
    return fail(std::string(kNotPrivate));
  return fd;
}

Status write_script_file(const std::string& dir, int fd, std::string_view text) {
  if (::fchmod(fd, 0700) != 0) return fail("could not set the attach script's mode: " + errno_text(errno));
  struct stat file {};
  struct stat folder {};
  if (::fstat(fd, &file) != 0) return fail("could not read the attach script: " + errno_text(errno));
  if (::lstat(dir.c_str(), &folder) != 0) return fail(std::string(kNotPrivate));
  if (file.st_uid != folder.st_uid) return fail(std::string("attach dir is owned by another user"));
  if (!write_all(fd, text.data(), text.size()))
    return fail("could not write the attach script: " + errno_text(errno));
  if (::fsync(fd) != 0) return fail("could not flush the attach script: " + errno_text(errno));
  return {};
}

// Whether a terminal already runs `native-attach` for the session. A host
// that cannot be reached says nothing; a failed request is logged.
bool terminal_attached(const DesktopContext& context, std::string_view id) {
  auto entries = client_list(id);
  if (!entries) {
    if (entries.error().kind == ClientListError::Kind::kRequest)
      lifecycle_log(context, "attach: client list unavailable: " + entries.error().text);
    return false;  // an unreadable reply counts as no clients
  }
  return std::any_of(entries->begin(), entries->end(), [](const protocol::ClientEntry& e) {
    return e.kind == protocol::ClientKind::kNative && e.pid != 0;
  });
}

Result<std::string> open_new_window(const DesktopContext& context, std::string_view id, const std::string& title) {
  auto script = write_attach_script(attach_dir_path(), attach_script_text(title, context.shipped_program, id));
  if (!script) {
    lifecycle_log(context, "attach: could not write the attach script: " + script.error());
    return fail(std::string(kAttachWindowFailedText));
  }
  auto drop_script = [&] { (void)::unlink(script->c_str()); };
  auto terminal = find_terminal_command(*script, title);
  if (!terminal) {
    lifecycle_log(context, "attach: no terminal application found");
    drop_script();
    return fail(std::string(kAttachWindowFailedText));
  }
  auto launch = start_detached(terminal->argv);
  if (!launch) {
    lifecycle_log(context, "attach: " + terminal->program + " failed to spawn: " + launch.error());
    drop_script();
    return fail(std::string(kAttachWindowFailedText));
  }
  if (auto verdict = launch->verdict(); !verdict) {
    lifecycle_log(context, "attach: " + terminal->program + " failed: " + verdict.error());
    drop_script();
    return fail(std::string(kAttachWindowFailedText));
  }
  return std::string("opened");
}

}  // namespace

std::string attach_display_name(std::string_view id, const std::optional<std::string>& name) {
  if (!name) return std::string(id);
  const std::string clean = without_controls(*name);
  const std::string_view trimmed = trim_space(clean);
  std::string cut;
  std::size_t i = 0;
  for (std::size_t chars = 0; i < trimmed.size() && chars < kAttachNameMaxChars; ++chars) {
    const std::size_t at = i;
    (void)utf8_decode_at(trimmed, i);
    cut.append(trimmed.substr(at, i - at));
  }
  std::string out(trim_space_end(cut));
  if (out.empty()) return std::string(id);
  return out;
}

std::string attach_window_title(std::string_view display_name) {
  return "Quarlo \u2014 " + std::string(display_name);
}

std::string attach_script_text(std::string_view title, std::string_view program, std::string_view id) {
  std::string out = "#!/bin/sh\n";
  out += "rm -f -- \"$0\"\n";
  out += "printf '\\033]0;%s\\007' " + shell_single_quote(title) + "; clear; " + shell_single_quote(program) +
         " native-attach -- " + shell_single_quote(id) + "\n";
  // Debian has no /bin/zsh as a rule; /bin/sh is always there.
  out += "exec \"${SHELL:-/bin/sh}\" -l\n";
  return out;
}

std::string attach_dir_path() {
  std::string base = env_get_nonempty("TMPDIR").value_or("/tmp");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = (base == "/" ? "" : base) + "/quarlo-attach";
  if (!dir.starts_with('/') || !std::all_of(dir.begin(), dir.end(), attach_path_char)) return "/tmp/quarlo-attach";
  return dir;
}

Result<std::string> write_attach_script(const std::string& dir, std::string_view text) {
  auto dir_fd = open_private_dir(dir);
  if (!dir_fd) return fail(dir_fd.error());
  remove_stale_scripts(dir, dir_fd->get());
  const std::string name = std::string(kScriptPrefix) + random_id() + std::string(kScriptSuffix);
  UniqueFd fd(::openat(dir_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return fail("could not create the attach script: " + errno_text(errno));
  auto written = write_script_file(dir, fd.get(), text);
  const int closed = ::close(fd.release());
  if (written && closed != 0) written = fail("could not close the attach script: " + errno_text(errno));
  if (!written) {
    (void)::unlinkat(dir_fd->get(), name.c_str(), 0);
    return fail(written.error());
  }
  return dir + "/" + name;
}

std::optional<TerminalCommand> find_terminal_command(const std::string& script, const std::string& title) {
  struct Choice {
    const char* program;
    std::vector<std::string> args;
  };
  const Choice choices[] = {
      {"x-terminal-emulator", {"-e", script}},
      {"gnome-terminal", {"--", script}},
      {"konsole", {"-e", script}},
      {"xterm", {"-T", title, "-e", script}},
  };
  const std::string path_var = env_get("PATH").value_or("");
  for (const auto& c : choices) {
    auto found = find_program(c.program, path_var);
    if (!found) continue;
    TerminalCommand out{c.program, {*found}};
    out.argv.insert(out.argv.end(), c.args.begin(), c.args.end());
    return out;
  }
  return std::nullopt;
}

Result<std::string> open_session_terminal(const DesktopContext& context, bool shipped_tool_refused,
                                          std::string_view id, const std::optional<std::string>& name,
                                          bool force) {
  if (!is_valid_session_id(id)) return fail(std::string(kAttachBadIdText));
  const std::string title = attach_window_title(attach_display_name(id, name));
  // Without the shipped program's path there is nothing the script could run.
  if (shipped_tool_refused || context.shipped_program.empty()) return fail(std::string(kAttachToolRefusedText));
  auto env = run_dir_env();
  if (!env || !find_session_socket(*env, id)) return fail(std::string(kAttachGoneText));
  if (!force && terminal_attached(context, id)) return std::string("alreadyOpen");
  return open_new_window(context, id, title);
}

}  // namespace quarlo::desktop
