#include "capture/mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "lib/command_runner.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/picture.h"
#include "lib/replaceable_clock.h"
#include "lib/utf8.h"
#include "session_host/spawn_env.h"

namespace quarlo {
namespace {

constexpr std::string_view kNoDevice = "no booted simulator or emulator";
constexpr std::string_view kNotFound = "mirror device not found";
constexpr std::string_view kAdbFailed = "adb screencap failed";
constexpr std::string_view kSimctlFailed = "simctl screenshot failed";

struct ListingGuard {
  std::mutex mu;  // held for the whole listing: one run at a time
  std::optional<MonoTime> quiet_until;
  bool warned = false;
};

struct MirrorState {
  ReplaceableClock clock;
  std::mutex convert_mu;
  PictureConverter convert;

  std::mutex cache_mu;
  std::optional<std::pair<MirrorDeviceList, MonoTime>> cached;

  std::mutex adb_mu;
  std::optional<std::string> adb_path;

  ListingGuard adb_guard, simctl_guard;

  std::mutex temp_mu;
  std::optional<std::string> temp_dir;
  std::atomic<std::uint64_t> counter{0};
};

MirrorState& state() {
  static auto* s = new MirrorState();  // never destroyed: captures may run at exit
  return *s;
}

MonoTime now() { return state().clock.now(); }

PictureConverter converter() {
  std::lock_guard lock(state().convert_mu);
  if (state().convert) return state().convert;
  return [](std::string_view bytes, std::uint32_t longest) {
    return picture_to_jpeg(bytes, longest);
  };
}

// One run of a listing program under its guard.
std::string run_listing(ListingGuard& guard, std::vector<std::string> argv,
                        std::string_view warning) {
  std::lock_guard lock(guard.mu);
  if (guard.quiet_until && now() < *guard.quiet_until) return {};
  SpawnOptions cmd;
  cmd.argv = std::move(argv);
  RunOutcome r = run_command_with_deadline(std::move(cmd), kMirrorListDeadline);
  if (r.kind == RunOutcome::Kind::kTimedOut) {
    guard.quiet_until = now() + kMirrorListQuiet;
    if (!guard.warned) {
      guard.warned = true;
      log_err(warning);
    }
    return {};
  }
  guard.quiet_until.reset();
  guard.warned = false;
  return r.kind == RunOutcome::Kind::kFinished ? std::move(r.output) : std::string();
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string temp_dir_locked(MirrorState& s) {
  if (s.temp_dir && ::access(s.temp_dir->c_str(), W_OK) == 0) return *s.temp_dir;
  std::string base = env_get_nonempty("TMPDIR").value_or("/tmp");
  // A folder of our own: a shared temporary folder then offers no name to
  // plant a link under.
  std::string pattern = path_join(base, "qo-mirror-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base;
  s.temp_dir = pattern;
  return pattern;
}

Result<std::string> read_whole(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(path + ": " + errno_text(ENOENT));
  return std::move(**bytes);
}

// The device's picture as answered: converted, else the device's own when
// it is a PNG or JPEG, else the capture's failure.
Result<CapturedPicture> answer_picture(std::string_view raw, std::string_view failure) {
  auto converted = converter()(raw, kMirrorLongestSide);
  if (converted) return CapturedPicture{std::move(*converted), "image/jpeg"};
  auto type = picture_type(raw);
  if (!type) return fail(std::string(failure));
  return CapturedPicture{std::string(raw), std::string(picture_content_type(*type))};
}

Result<CapturedPicture> capture_android(const std::string& id) {
  SpawnOptions cmd;
  cmd.argv = {adb_command(), "-s", id, "exec-out", "screencap", "-p"};
  RunOutcome r = run_command_with_deadline(std::move(cmd), kMirrorShotDeadline, kMirrorShotLimit);
  if (r.kind == RunOutcome::Kind::kNotStarted) return fail(r.error);
  if (r.kind != RunOutcome::Kind::kFinished || r.exit_status != 0 || r.output.empty() || r.cut)
    return fail(std::string(kAdbFailed));
  return answer_picture(r.output, kAdbFailed);
}

Result<CapturedPicture> capture_simulator(const std::string& id) {
  const std::string raw = mirror_temp_path("qo-mirror-raw");
  SpawnOptions cmd;
  cmd.argv = {"xcrun", "simctl", "io", id, "screenshot", "--type=jpeg", raw};
  RunOutcome r = run_command_with_deadline(std::move(cmd), kMirrorShotDeadline);
  auto picture = [&]() -> Result<CapturedPicture> {
    if (r.kind == RunOutcome::Kind::kNotStarted) return fail(r.error);
    if (r.kind != RunOutcome::Kind::kFinished || r.exit_status != 0)
      return fail(std::string(kSimctlFailed));
    struct stat st {};
    if (::stat(raw.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMirrorShotLimit)
      return fail(std::string(kSimctlFailed));
    auto bytes = read_whole(raw);
    if (!bytes) return fail(bytes.error());
    return answer_picture(*bytes, kSimctlFailed);
  }();
  // Removed whatever happened: no picture of a screen is left behind.
  (void)::unlink(raw.c_str());
  return picture;
}

}  // namespace

bool is_valid_mirror_device(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<MirrorDevice> parse_adb_devices(std::string_view text) {
  std::vector<MirrorDevice> out;
  for_each_line(text, [&](std::string_view line) {
    auto words = split_white_space(line);
    if (words.size() < 2 || words[1] != "device" || !is_valid_mirror_device(words[0])) return;
    MirrorDevice d;
    d.kind = MirrorDeviceKind::kAndroid;
    d.id = words[0];
    d.name = words[0];
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (!words[i].starts_with("model:")) continue;
      d.name = words[i].substr(6);
      std::replace(d.name.begin(), d.name.end(), '_', ' ');
      break;
    }
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<MirrorDevice> parse_simctl_devices(const json::Json& value) {
  std::vector<MirrorDevice> out;
  if (!value.is_object()) return out;
  auto devices = value.find("devices");
  if (devices == value.end() || !devices->is_object()) return out;
  // json::Json keeps its members in ascending byte order of their keys.
  for (auto runtime = devices->begin(); runtime != devices->end(); ++runtime) {
    if (!runtime->is_array()) continue;
    for (const auto& e : *runtime) {
      if (!e.is_object()) continue;
      auto state = e.find("state");
      auto udid = e.find("udid");
      if (state == e.end() || !state->is_string() || *state != "Booted") continue;
      if (udid == e.end() || !udid->is_string() ||
          !is_valid_mirror_device(udid->get_ref<const std::string&>()))
        continue;
      auto name = e.find("name");
      out.push_back({MirrorDeviceKind::kIos, udid->get<std::string>(),
                     name != e.end() && name->is_string() ? name->get<std::string>()
                                                          : std::string("iOS Simulator")});
    }
  }
  return out;
}

std::optional<std::string> first_executable_adb(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string candidate = path_join(folder, "adb");
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_adb_in_path(std::string_view path_var) {
  std::vector<std::string> folders;
  for (auto folder : split_nonempty(path_var, ':')) folders.emplace_back(folder);
  return first_executable_adb(folders);
}

std::string adb_command() {
  MirrorState& s = state();
  std::lock_guard lock(s.adb_mu);
  if (s.adb_path) return *s.adb_path;
  std::optional<std::string> found;
  if (auto path = env_get("PATH")) found = find_adb_in_path(*path);
  if (!found) {
    if (const auto& login = login_shell_path()) found = find_adb_in_path(*login);
  }
  if (!found) {
    std::vector<std::string> sdks;
    for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
      if (auto v = env_get_nonempty(var)) sdks.push_back(*v);
    if (auto home = env_get_nonempty("HOME")) {
      sdks.push_back(path_join(*home, "Library/Android/sdk"));
      sdks.push_back(path_join(*home, "Android/Sdk"));
    }
    for (auto& sdk : sdks) sdk = path_join(sdk, "platform-tools");
    found = first_executable_adb(sdks);
  }
  if (!found) return "adb";
  s.adb_path = found;
  return *found;
}

std::string list_booted_simulators() {
  return run_listing(state().simctl_guard,
                     {"xcrun", "simctl", "list", "devices", "booted", "-j"},
                     "mirror: simctl did not answer within 5 s and was stopped; listing no "
                     "devices from it until it answers again");
}

MirrorDeviceList list_mirror_devices() {
  MirrorState& s = state();
  {
    std::lock_guard lock(s.cache_mu);
    if (s.cached && now() - s.cached->second < kMirrorListLife) return s.cached->first;
  }
  std::string simulators;
  std::thread sim([&simulators] { simulators = list_booted_simulators(); });
  std::string android = run_listing(
      s.adb_guard, {adb_command(), "devices", "-l"},
      "mirror: adb did not answer within 5 s and was stopped; listing no devices from it until "
      "it answers again");
  sim.join();

  MirrorDeviceList list;
  auto parsed = json::Json::parse(utf8_lossy(simulators), nullptr, false);
  if (!parsed.is_discarded()) list.devices = parse_simctl_devices(parsed);
  for (auto& d : parse_adb_devices(utf8_lossy(android))) list.devices.push_back(std::move(d));
  list.available = !list.devices.empty();
  if (list.available) {
    list.firstKind = list.devices.front().kind;
    std::lock_guard lock(s.cache_mu);
    s.cached = std::pair{list, now()};
  }
  return list;
}

Result<CapturedPicture> capture_mirror_frame(const std::optional<std::string>& device) {
  const MirrorDeviceList list = list_mirror_devices();
  const MirrorDevice* chosen = nullptr;
  if (device) {
    for (const auto& d : list.devices)
      if (d.id == *device) {
        chosen = &d;
        break;
      }
    if (!chosen) return fail(std::string(list.devices.empty() ? kNoDevice : kNotFound));
  } else {
    if (list.devices.empty()) return fail(std::string(kNoDevice));
    chosen = &list.devices.front();
  }
  return chosen->kind == MirrorDeviceKind::kAndroid ? capture_android(chosen->id)
                                                    : capture_simulator(chosen->id);
}

std::string mirror_temp_path(std::string_view prefix) {
  MirrorState& s = state();
  std::string dir;
  {
    std::lock_guard lock(s.temp_mu);
    dir = temp_dir_locked(s);
  }
  return path_join(dir, std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(s.counter.fetch_add(1)) + ".jpg");
}

void set_mirror_clock(MonotonicClock clock) { state().clock.set(std::move(clock)); }

void set_mirror_converter(PictureConverter convert) {
  std::lock_guard lock(state().convert_mu);
  state().convert = std::move(convert);
}

void reset_mirror_state() {
  MirrorState& s = state();
  s.clock.set(nullptr);
  {
    std::lock_guard lock(s.convert_mu);
    s.convert = nullptr;
  }
  {
    std::lock_guard lock(s.cache_mu);
    s.cached.reset();
  }
  {
    std::lock_guard lock(s.adb_mu);
    s.adb_path.reset();
  }
  for (ListingGuard* g : {&s.adb_guard, &s.simctl_guard}) {
    std::lock_guard lock(g->mu);
    g->quiet_until.reset();
    g->warned = false;
  }
  {
    std::lock_guard lock(s.temp_mu);
    if (s.temp_dir) (void)::rmdir(s.temp_dir->c_str());
    s.temp_dir.reset();
  }
  s.counter = 0;
}

}  // namespace quarlo
