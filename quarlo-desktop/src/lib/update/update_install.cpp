#include "quarlo-desktop/src/lib/update/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "lib/fd.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/identity.h"
#include "quarlo-desktop/src/lib/ipc/commands_remote.h"

namespace quarlo::desktop {
namespace {

namespace fs = std::filesystem;

InstallRefusal refused(std::string_view sentence, std::string detail) { return {sentence, std::move(detail)}; }

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ".<name>.<kind>-<digits>" for the application folder's name.
bool is_left_behind(std::string_view entry, std::string_view name, std::string_view kind) {
  const std::string prefix = "." + std::string(name) + "." + std::string(kind) + "-";
  if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return false;
  return entry.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string beside(const std::string& app_dir, std::string_view kind) {
  return path_join(parent_path(app_dir), "." + file_name(app_dir) + "." + std::string(kind) + "-" +
                                             std::to_string(::getpid()));
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(to + ": " + errno_text(errno));
  return {};
}

}  // namespace

InstallSettings install_settings(const DesktopContext& context, std::string_view trusted_key) {
  InstallSettings s;
  s.trusted_key = std::string(trusted_key);
  s.app_dir = context.resource_dir.value_or("");
  s.running_version = std::string(kDesktopVersion);
  return s;
}

std::string desktop_archive_name(std::string_view version) {
  return "quarlo-desktop-" + std::string(version) + "-linux-" + update_architecture() + ".tar.gz";
}

PackageLayout desktop_package_layout() {
  return {{}, {"quarlo-desktop", "resources/quarlo"}, "resources/quarlo", "the desktop application"};
}

std::optional<InstallRefusal> install_update(const UpdateManifest& update, const InstallSettings& settings) {
  // Refusals that need no download come first.
  if (settings.trusted_key.empty())
    return refused(kUpdateNotVerified, "this build carries no update key, so it installs no update");
  if (!update.url.starts_with("https://"))
    return refused(kUpdateNotVerified, "the update is not offered over a secure connection");
  const std::string& app = settings.app_dir;
  if (app.empty() || !is_folder(app))
    return refused(kUpdateNotInstalled, "the application's folder is not known");
  const std::string parent = parent_path(app);
  if (::access(app.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return refused(kUpdateNotInstalled, "this user cannot change " + app + " (installed for all users?)");

  auto archive = download_update(update.url, {update_http_client(settings.running_version).user_agent,
                                              settings.download_timeout, settings.max_download, settings.ca_file});
  if (!archive) return refused(kUpdateNotDownloaded, archive.error());
  if (auto why = verify_update(settings.trusted_key, update.signature, *archive, desktop_archive_name(update.version)))
    return refused(kUpdateNotVerified, *why);
  if (!is_version_name(update.version)) return refused(kUpdateNotInstalled, update.version + " is not a version");

  const std::string staging = beside(app, "new");
  auto staged = stage_package(staging, *archive, update.version, desktop_package_layout(),
                              {settings.download_timeout, settings.version_limit});
  archive->clear();
  archive->shrink_to_fit();
  if (!staged) {
    remove_path(staging);
    return refused(kUpdateNotInstalled, staged.error());
  }

  const std::string aside = beside(app, "old");
  remove_path(aside);
  if (auto moved = rename_path(app, aside); !moved) {
    remove_path(staging);
    return refused(kUpdateNotInstalled, moved.error());
  }
  if (auto placed = rename_path(staging, app); !placed) {
    (void)rename_path(aside, app);
    remove_path(staging);
    return refused(kUpdateNotInstalled, placed.error());
  }
  return std::nullopt;
}

BridgeReply update_install_command(std::uint32_t rid, PendingUpdates& pending, const InstallSettings& settings,
                                   const DesktopContext& context) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  auto update = pending.find(rid);
  if (!update) return reply_error(kCheckUpdatesFirst);
  if (auto refusal = install_update(*update, settings)) {
    append_daemon_log(context, "update: " + refusal->detail);
    return reply_error(refusal->sentence);
  }
  pending.remove(rid);
  return reply_value("null");
}

void remove_replaced_app_folders(const std::string& app_dir) {
  if (app_dir.empty()) return;
  const std::string name = file_name(app_dir);
  std::vector<std::string> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(parent_path(app_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if ((is_left_behind(entry, name, "old") || is_left_behind(entry, name, "new")) && is_folder(it->path().string()))
      doomed.push_back(it->path().string());
  }
  for (const auto& path : doomed) remove_path(path);
}

}  // namespace quarlo::desktop
