// Device mirrors: the booted iOS simulators (`xcrun simctl`) and the
// attached Android devices (`adb`) found, and one picture of one of them
// taken, scaled so its longest side is at most 820 pixels and encoded as
// JPEG in-process. The mirror routes answer single requests with it; the
// mirror stream calls it in a loop.
//
// On Linux `xcrun` does not exist: its listing does not start and lists
// nothing, silently; Android devices are mirrored through `adb` as anywhere.
//
// Every operation blocks (on outside programs, each bounded in time and in
// output); callers run them on threads meant for blocking work. State is
// process-wide, each piece behind its own mutex: the device list cache (5 s),
// the adb path cache (kept once found), one guard per listing program (at
// most one run at a time; 30 s of quiet after a run that hung, with one
// warning line), the temporary-name counter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

enum class MirrorDeviceKind { kIos, kAndroid };

}  // namespace quarlo

QUARLO_JSON_WORDS(quarlo::MirrorDeviceKind, {quarlo::MirrorDeviceKind::kIos, "ios"},
                  {quarlo::MirrorDeviceKind::kAndroid, "android"});

namespace quarlo {

inline constexpr auto kMirrorListLife = std::chrono::seconds(5);
inline constexpr auto kMirrorListDeadline = std::chrono::seconds(5);
inline constexpr auto kMirrorListQuiet = std::chrono::seconds(30);
inline constexpr std::uint32_t kMirrorLongestSide = 820;
// The screenshot commands are bounded too (the listing's deadline would cut
// a large screen short on a slow device).
inline constexpr auto kMirrorShotDeadline = std::chrono::seconds(15);
inline constexpr std::size_t kMirrorShotLimit = 64u * 1024 * 1024;

struct MirrorDevice {
  MirrorDeviceKind kind = MirrorDeviceKind::kAndroid;
  std::string id;
  std::string name;
  bool operator==(const MirrorDevice&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &MirrorDevice::kind), json::field("id", &MirrorDevice::id),
                      json::field("name", &MirrorDevice::name)};
  }
};

struct MirrorDeviceList {
  std::vector<MirrorDevice> devices;  // simulators first, then Android devices
  bool available = false;
  std::optional<MirrorDeviceKind> firstKind;
};

// A picture as answered: JPEG normally; the device's own PNG or JPEG when
// conversion failed.
struct CapturedPicture {
  std::string bytes;
  std::string content_type;  // "image/jpeg" or "image/png"
};

// 1 to 64 bytes of ASCII letters, digits, ".", "_", ":" and "-", not
// beginning with "-": the only ids that reach a command line.
bool is_valid_mirror_device(std::string_view id);

MirrorDeviceList list_mirror_devices();
// The device with this id (the first listed without one): its picture, or
// "no booted simulator or emulator", "mirror device not found",
// "adb screencap failed", "simctl screenshot failed", or the system's text
// of a program that did not start or a file that could not be read.
Result<CapturedPicture> capture_mirror_frame(const std::optional<std::string>& device);

// The simulator listing's output; nothing while it is quiet, when it did not
// start or missed its deadline.
std::string list_booted_simulators();
// The adb program: found on PATH, on the login shell's PATH, or in the SDK
// folders (ANDROID_HOME, ANDROID_SDK_ROOT, ~/Library/Android/sdk,
// ~/Android/Sdk, each with platform-tools), then kept; else the bare name.
std::string adb_command();
std::optional<std::string> find_adb_in_path(std::string_view path_var);
std::optional<std::string> first_executable_adb(const std::vector<std::string>& folders);
std::vector<MirrorDevice> parse_adb_devices(std::string_view text);
std::vector<MirrorDevice> parse_simctl_devices(const json::Json& value);
// "<private temporary folder>/<prefix>-<pid>-<n>.jpg"; the folder
// ("qo-mirror-XXXXXX" in TMPDIR, else /tmp, mode 0700) is made once.
std::string mirror_temp_path(std::string_view prefix);

// ---- for tests ----
using PictureConverter = std::function<Result<std::string>(std::string_view, std::uint32_t)>;
// The clock of the list cache and the quiet times (default: steady).
void set_mirror_clock(MonotonicClock clock);
// What turns a device's picture into the answer (default: picture_to_jpeg).
void set_mirror_converter(PictureConverter convert);
// Forgets every cache, guard, counter and hook, and removes the temporary
// folder.
void reset_mirror_state();

}  // namespace quarlo
