#include "cloud/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "cloud/update_check.h"
#include "lib/cloud_http.h"
#include "lib/encoding.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/lines.h"
#include "lib/minisign.h"
#include "lib/semver.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNothingChanged = " — nothing was changed";
constexpr std::size_t kNotesShown = 8;
constexpr long kMaxRedirects = 5;
constexpr std::chrono::milliseconds kHealthTimeout{2000};
constexpr std::chrono::milliseconds kHealthRetry{500};

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file (not a link) someone may run.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_folder_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Result<std::string> download_for(const std::string& url, const UpdateContext& ctx) {
  return download_update(url, {update_http_client(ctx.running_version).user_agent, ctx.download_timeout,
                               ctx.max_download, ctx.ca_file});
}

Status stage(const std::string& staging, const std::string& archive, const std::string& version,
             const UpdateContext& ctx) {
  return stage_package(staging, archive, version, server_package_layout(),
                       {ctx.download_timeout, ctx.version_limit});
}

// Moves the staging folder to the version's folder, moving an existing one
// aside first (and back when the move fails).
Status place(const std::string& root, const std::string& staging, const std::string& version) {
  const std::string target = path_join(root, version);
  if (!exists_no_follow(target)) return rename_path(staging, target);
  const std::string aside = path_join(root, "." + version + ".old-" + std::to_string(::getpid()));
  remove_path(aside);
  if (auto r = rename_path(target, aside); !r) return r;
  if (auto r = rename_path(staging, target); !r) {
    (void)rename_path(aside, target);
    return r;
  }
  remove_path(aside);
  return {};
}

// The version name an entry of the install root stands for.
std::string derived_version(const std::string& name) {
  constexpr std::string_view kPartial = ".partial";
  if (name.size() > kPartial.size() && name.ends_with(kPartial))
    return name.substr(0, name.size() - kPartial.size());
  if (name.size() > 1 && name[0] == '.') {
    auto at = name.rfind(".old-");
    if (at != std::string::npos && at > 1) {
      auto digits = std::string_view(name).substr(at + 5);
      bool all_digits = !digits.empty();
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      if (all_digits) return name.substr(1, at - 1);
    }
  }
  return name;
}

}  // namespace

Result<std::string> download_update(const std::string& url, const DownloadOptions& download) {
  HttpGetOptions options;
  options.user_agent = download.user_agent;
  options.timeout = download.timeout;
  options.max_body = download.max_bytes;
  options.ca_file = download.ca_file;
  options.max_redirects = kMaxRedirects;
  auto reply = http_get(url, options);
  if (!reply) {
    if (reply.error().kind == HttpFailureKind::kTooLarge)
      return fail("the download is far larger than an update");
    if (reply.error().answered) return fail("the download was interrupted");
    return fail("could not download the update");
  }
  if (reply->status < 200 || reply->status > 299)
    return fail("the download answered " + std::to_string(reply->status));
  return std::move(reply->body);
}

PackageLayout server_package_layout() { return {{".headless"}, {}, "quarlo", "a server package"}; }

Status stage_package(const std::string& staging, const std::string& archive, const std::string& version,
                     const PackageLayout& layout, const StageLimits& limits) {
  remove_path(staging);
  if (auto made = make_dirs(staging, 0755); !made) return fail(made.error());
  const std::string archive_path = path_join(staging, ".download.tar.gz");
  if (auto w = write_file_atomic(archive_path, archive, 0600); !w) return fail(w.error());
  SpawnOptions tar;
  tar.argv = {"tar", "-xzf", archive_path, "-C", staging, "--strip-components=1"};
  tar.stdin_fd = kDevNull;
  auto unpacked = run_capture_apart(std::move(tar), limits.unpack);
  ::unlink(archive_path.c_str());
  if (!unpacked) return fail("could not run tar: " + unpacked.error());
  if (unpacked->timed_out || unpacked->exit_status != 0)
    return fail("could not unpack the update: " + std::string(trim_space(utf8_lossy(unpacked->err))));

  const std::string program = path_join(staging, layout.version_program);
  bool complete = exists_no_follow(program);
  for (const auto& name : layout.files) complete = complete && exists_no_follow(path_join(staging, name));
  for (const auto& name : layout.programs) complete = complete && is_executable_file(path_join(staging, name));
  if (!complete) return fail("the update is not " + layout.what);
  SpawnOptions run;
  run.argv = {program, "--version"};
  run.stdin_fd = kDevNull;
  auto answer = run_capture_apart(std::move(run), limits.version);
  const std::string no_run = "the new version does not run on this computer: ";
  if (!answer) return fail(no_run + answer.error());
  if (answer->timed_out)
    return fail(no_run + "no answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.version).count()) +
                " seconds");
  std::string said(trim_space(utf8_lossy(answer->out)));
  if (said != "quarlo " + version)
    return fail("the new program reports " + said + ", not quarlo " + version);
  return {};
}

std::optional<std::string> installed_version(const std::string& install_root) {
  std::error_code ec;
  auto target = fs::read_symlink(path_join(install_root, "current"), ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

Result<std::string> decode_minisign_text(std::string_view text) {
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto raw = base64_decode(text);
  if (!raw) return fail("the signature is not in a form we know");
  std::string decoded = to_string(*raw);
  if (!is_valid_utf8(decoded)) return fail("the signature is not in a form we know");
  return decoded;
}

bool is_version_name(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return parse_semver(text).has_value();
}

std::string expected_archive_name(std::string_view version) {
  return "quarlo-" + std::string(version) + "-linux-" + update_architecture() + ".tar.gz";
}

std::optional<std::string> verify_update(std::string_view trusted_key, std::string_view signature,
                                         std::string_view archive, std::string_view expected_name) {
  auto key_text = decode_minisign_text(trusted_key);
  if (!key_text) return "the built-in update key is unreadable";
  auto sig_text = decode_minisign_text(signature);
  if (!sig_text) return sig_text.error();
  auto key = parse_minisign_key(*key_text);
  if (!key) return "the built-in update key is unreadable";
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return "the update's signature is unreadable";
  switch (minisign_verify(*key, *sig, archive)) {
    case MinisignCheck::kOtherKey:
      return "the update is signed by a key this program does not trust";
    case MinisignCheck::kMismatch:
      return "the update does not match its signature (damaged or tampered with)";
    case MinisignCheck::kGood:
      break;
  }
  std::string signed_name = "an unnamed file";
  for (auto part : split_nonempty(sig->trusted_comment, '\t')) {
    if (part.starts_with("file:")) {
      signed_name = std::string(part.substr(5));
      break;
    }
  }
  if (signed_name != expected_name)
    return "the signature is for " + signed_name + ", not " + std::string(expected_name);
  return std::nullopt;
}

Result<std::optional<std::string>> switch_current(const std::string& install_root,
                                                  const std::string& version) {
  auto previous = installed_version(install_root);
  const std::string next = path_join(install_root, ".current.new");
  ::unlink(next.c_str());
  if (::symlink(version.c_str(), next.c_str()) != 0) return fail(errno_text(errno));
  if (auto r = rename_path(next, path_join(install_root, "current")); !r) {
    ::unlink(next.c_str());
    return fail(r.error());
  }
  return previous;
}

bool wait_until_running(const std::string& version_dir, std::uint16_t port,
                        std::chrono::milliseconds wait,
                        const std::function<std::optional<std::string>()>& daemon_exe) {
  const auto expected = canonical_path(path_join(version_dir, "quarlo"));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  HttpGetOptions options;
  options.timeout = kHealthTimeout;
  options.user_agent = "quarlo";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = http_get(url, options);
    if (reply && reply->status >= 200 && reply->status <= 299) {
      auto exe = daemon_exe ? daemon_exe() : std::nullopt;
      if (!exe) return true;
      if (expected && (*exe == *expected || fs::path(*exe) == fs::path(*expected))) return true;
    }
    std::this_thread::sleep_for(kHealthRetry);
  }
  return false;
}

void remove_path(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void clean_install_root(const std::string& install_root, const std::vector<std::string>& keep) {
  std::error_code ec;
  std::vector<std::string> doomed;
  for (fs::directory_iterator it(install_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_folder_no_follow(it->path().string())) continue;
    if (!is_version_name(derived_version(name))) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    doomed.push_back(it->path().string());
  }
  for (const auto& path : doomed) remove_path(path);
}

std::string update_offer_text(std::string_view running, std::string_view offered,
                              std::string_view notes) {
  std::string text = "Update available: " + std::string(running) + " → " + std::string(offered) + ".";
  auto lines = collect_lines(notes);
  if (!lines.empty()) {
    text += "\n\nWhat's new:";
    for (std::size_t i = 0; i < lines.size() && i < kNotesShown; ++i) text += "\n  " + lines[i];
    if (lines.size() > kNotesShown) text += "\n  …";
  }
  return text;
}

int run_update(UpdateMode mode, const UpdateContext& ctx) {
  const std::string& v = ctx.running_version;
  auto fatal = [&](const std::string& text) {
    ctx.err("quarlo: " + text);
    return 1;
  };
  auto check = check_with_retries(ctx.base, update_http_client(v), v, update_check_day_path(),
                                  ctx.check_timeout, ctx.check_delays,
                                  [](std::chrono::milliseconds d) {
                                    std::this_thread::sleep_for(d);
                                    return true;
                                  });
  switch (check.kind) {
    case CheckResult::Kind::kFailed:
      ctx.out("quarlo " + v + ": could not check for updates (" + check.reason +
              "). Nothing was changed — try again later.");
      return 0;
    case CheckResult::Kind::kUpToDate:
      ctx.out("quarlo " + v + " is up to date.");
      return 0;
    case CheckResult::Kind::kAvailable:
      break;
  }
  const UpdateManifest& m = check.manifest;
  const std::string& n = m.version;
  if (mode == UpdateMode::kCheck) {
    ctx.out("Update available: " + v + " → " + n + ". Run `quarlo update` to install it.");
    return 0;
  }
  if (mode == UpdateMode::kAsk) {
    ctx.out(update_offer_text(v, n, m.notes.value_or("")));
    ctx.out("");
    auto yes = ctx.ask_yes_no ? ctx.ask_yes_no("Install it now? Your sessions keep running.")
                              : std::nullopt;
    if (!yes || !*yes) {
      ctx.out("Not now — nothing was changed.");
      return 0;
    }
  }

  const std::string& root = ctx.install_root;
  auto installed = installed_version(root);
  if (!installed)
    return fatal(
        "this copy was not installed by the installer, so it cannot update itself — re-run the "
        "install command instead");
  auto iv = parse_semver(*installed), nv = parse_semver(n);
  if ((iv && nv) ? semver_compare(*iv, *nv) >= 0 : *installed == n) {
    ctx.out("quarlo " + *installed + " is already installed — this window is still the older " + v +
            ". Close it and open quarlo again.");
    return 0;
  }
  if (!m.url.starts_with("https://"))
    return fatal("the update is not offered over a secure connection" + std::string(kNothingChanged));

  ctx.out("Downloading quarlo " + n + " …");
  auto archive = download_for(m.url, ctx);
  if (!archive) return fatal(archive.error() + std::string(kNothingChanged));
  if (auto refused = verify_update(ctx.trusted_key, m.signature, *archive, expected_archive_name(n)))
    return fatal("refused: " + *refused + ". Nothing was changed.");
  if (!is_version_name(n)) return fatal(n + " is not a version" + std::string(kNothingChanged));

  if (auto made = make_dirs(root, 0755); !made)
    return fatal(made.error() + std::string(kNothingChanged));
  const std::string staging = path_join(root, n + ".partial");
  if (auto staged = stage(staging, *archive, n, ctx); !staged) {
    remove_path(staging);
    return fatal(staged.error() + std::string(kNothingChanged));
  }
  archive->clear();
  archive->shrink_to_fit();

  if (installed_version(root) == n) {
    remove_path(staging);
    return fatal("quarlo " + n + " is already installed" + std::string(kNothingChanged));
  }
  if (auto placed = place(root, staging, n); !placed) {
    remove_path(staging);
    return fatal(placed.error() + std::string(kNothingChanged));
  }

  auto switched = switch_current(root, n);
  if (!switched) return fatal("could not switch to the new version: " + switched.error());
  const std::optional<std::string> previous = *switched;

  if (ctx.refresh_service_definition) ctx.refresh_service_definition();

  const std::string current = path_join(root, "current");
  auto roll_back = [&](const std::string& reason) {
    if (!previous)
      return fatal(
          "the new version did not start, and there is no previous version to go back to — see "
          "`quarlo logs`");
    (void)switch_current(root, *previous);
    if (ctx.reset_failed) ctx.reset_failed();
    auto restarted = ctx.restart(current, ctx.port);
    remove_path(path_join(root, n));
    bool back = restarted && wait_until_running(path_join(root, *previous), ctx.port,
                                                ctx.start_wait, ctx.daemon_exe);
    return fatal(n + " did not start (" + reason + "), so it was rolled back — " +
                 (back ? *previous + " is running again"
                       : *previous + " is back in place but is not answering yet") +
                 ". See `quarlo logs`.");
  };

  ctx.out("Restarting on " + n + " — your sessions keep running …");
  if (auto restarted = ctx.restart(current, ctx.port); !restarted)
    return roll_back(restarted.error());
  if (!wait_until_running(path_join(root, n), ctx.port, ctx.start_wait, ctx.daemon_exe))
    return roll_back("no answer within " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(ctx.start_wait).count()) +
                     " seconds");

  std::vector<std::string> keep{n};
  if (previous) keep.push_back(*previous);
  clean_install_root(root, keep);
  ctx.out("Updated to quarlo " + n + ".");
  return 0;
}

}  // namespace quarlo
