#include "quarlo-desktop/src/lib/cli_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/result.h"
#include "lib/utf8.h"

namespace quarlo::desktop {
namespace {

constexpr std::string_view kLinkName = "quarlo";
constexpr std::string_view kNotIncluded = "This copy of Quarlo does not include the command-line tool.";
constexpr std::string_view kCouldNotChange = "Could not change the command-line tool: ";
constexpr std::string_view kNoFolder = "Could not find a folder on your PATH to install the command-line tool into.";

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components components(std::string_view p) {
  Components c;
  c.absolute = p.starts_with('/');
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    // "." inside a path names the same folder; at the start it is kept,
    // so a path relative to "." stays relative.
    if (!part.empty() && !(part == "." && !c.parts.empty())) c.parts.push_back(part);
    start = end + 1;
  }
  return c;
}

std::optional<std::string> link_target(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

bool holds_anything(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> path_entries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One run: the probed PATH is computed once, on first need.
class Installer {
 public:
  Installer(const std::string& shipped, const CliInstallOptions& options) : shipped_(shipped), options_(options) {}

  void run() {
    if (::unlink(options_.legacy_marker.c_str()) == 0)
      log("cli legacy opt-out marker removed (the tool is always installed now)");
    if (!check()) return;
    auto installed = install();
    if (!installed) {
      log("cli auto-install skipped: " + installed.error());
      return;
    }
    log("cli auto-installed at " + installed->link);
    for (const auto& entry : entries())
      if (same_path(entry, installed->folder)) return;
    log("cli link dir not on PATH: " + installed->folder);
  }

 private:
  struct Installed {
    std::string folder;
    std::string link;
  };

  void log(const std::string& line) const {
    if (options_.log) options_.log(utf8_lossy(line));
  }

  static std::string link_in(const std::string& folder) { return path_join(folder, kLinkName); }

  bool leads_to_shipped(const std::string& link) const {
    auto target = link_target(link);
    return target && same_path(*target, shipped_);
  }

  const std::vector<std::string>& entries() {
    if (!entries_) {
      std::optional<std::string> login;
      if (options_.login_path) login = options_.login_path();
      entries_ = path_entries(probed_path_text(login));
    }
    return *entries_;
  }

  // False when nothing is to be done, or something not ours is in the way.
  bool check() {
    if (shipped_.empty() || !is_regular_file(shipped_)) return false;
    for (const auto& folder : options_.folders) {
      const std::string link = link_in(folder.path);
      if (!is_our_cli_link(link)) continue;
      auto target = link_target(link);
      // Another copy's link is replaced.
      return target && !same_path(*target, shipped_);
    }
    for (const auto& folder : options_.folders) {
      const std::string link = link_in(folder.path);
      if (holds_anything(link)) {
        log("cli auto-install skipped: not ours at " + link);
        return false;
      }
    }
    for (const auto& entry : entries()) {
      const std::string candidate = link_in(entry);
      if (is_our_cli_link(candidate) && leads_to_shipped(candidate)) return false;
    }
    for (const auto& entry : entries()) {
      const std::string candidate = link_in(entry);
      if (!is_our_cli_link(candidate) && is_executable_file(candidate)) {
        log("cli auto-install skipped: another quarlo on PATH at " + candidate);
        return false;
      }
    }
    return true;
  }

  Result<Installed> install() {
    if (!is_regular_file(shipped_)) return fail(std::string(kNotIncluded));
    for (const auto& folder : options_.folders) {
      const std::string link = link_in(folder.path);
      if (!is_our_cli_link(link)) continue;
      if (leads_to_shipped(link)) return Installed{folder.path, link};
      if (::unlink(link.c_str()) != 0 || ::symlink(shipped_.c_str(), link.c_str()) != 0)
        return fail(std::string(kCouldNotChange) + errno_text(errno));
      return Installed{folder.path, link};
    }
    for (const auto& folder : options_.folders) {
      const std::string link = link_in(folder.path);
      if (holds_anything(link))
        return fail("Another program named quarlo is already at " + link + ". Remove it, then try again.");
      if (!is_folder(folder.path)) {
        if (!folder.may_create) continue;
        // 0777 less the umask, parents too.
        std::error_code ec;
        std::filesystem::create_directories(folder.path, ec);
        if (ec || !is_folder(folder.path)) continue;
      }
      if (::symlink(shipped_.c_str(), link.c_str()) == 0) return Installed{folder.path, link};
      if (errno == EACCES || errno == EPERM || errno == EROFS) continue;
      return fail(std::string(kCouldNotChange) + errno_text(errno));
    }
    return fail(std::string(kNoFolder));
  }

  const std::string& shipped_;
  const CliInstallOptions& options_;
  std::optional<std::vector<std::string>> entries_;
};

}  // namespace

std::vector<CliLinkFolder> cli_link_folders(const std::optional<std::string>& home) {
  std::vector<CliLinkFolder> out;
#ifdef QUARLO_TEST_HOOKS
  if (auto dir = env_get_nonempty("QUARLO_TEST_SYSTEM_BIN_DIR")) out.push_back({*dir, false});
#else
  out.push_back({"/usr/local/bin", false});
#endif
  if (home && !home->empty()) out.push_back({path_join(*home, ".local/bin"), true});
  return out;
}

bool is_our_cli_link(const std::string& path) {
  auto target = link_target(path);
  if (!target) return false;
  auto c = components(*target);
  const auto n = c.parts.size();
  return n >= 2 && c.parts[n - 2] == "resources" && c.parts[n - 1] == kLinkName;
}

bool same_path(std::string_view a, std::string_view b) {
  auto x = components(a);
  auto y = components(b);
  return x.absolute == y.absolute && x.parts == y.parts;
}

std::string probed_path_text(const std::optional<std::string>& login_path) {
  std::string own = env_get("PATH").value_or("");
  if (!is_valid_utf8(own)) own.clear();
  if (login_path && !login_path->empty()) return *login_path + ":" + own;
  return "/usr/local/bin:" + own;
}

void auto_install_cli(const std::string& shipped_path, const CliInstallOptions& options) {
  Installer(shipped_path, options).run();
}

}  // namespace quarlo::desktop
