// Push tokens: where the cloud's push service reaches each phone, kept in
// `push-tokens.json` in the data directory as a list in registration order,
// each token optionally tied to the paired device it belongs to. At most
// one entry per token and one per device.
//
// The file is the only state. Every read and every read-modify-write runs
// under `push_tokens_lock()`, held across the file operations (they are
// short), so no registration is lost to a concurrent change: registering,
// removing, a device's revocation and the pruning that push delivery does.
// The lock reaches this process only; the atomic rename keeps readers in
// other processes from ever seeing half a file.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// A registered token is this many bytes long, both ends included.
inline constexpr std::size_t kMinPushTokenBytes = 20;
inline constexpr std::size_t kMaxPushTokenBytes = 4096;
// The platform of a phone that named none.
inline constexpr std::string_view kDefaultPushPlatform = "ios";

struct PushToken {
  std::string token;     // as the phone sent it, not trimmed
  std::string platform;  // any text
  std::optional<std::string> deviceId;

  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &PushToken::token),
                      json::field("platform", &PushToken::platform),
                      json::skip_empty("deviceId", &PushToken::deviceId)};
  }
  bool operator==(const PushToken&) const = default;
};

std::string push_tokens_path();
std::mutex& push_tokens_lock();

// Called with the lock held. A missing, unreadable or damaged file reads as
// an empty list.
std::vector<PushToken> load_push_tokens();
// Called with the lock held. Replaces the file (mode 0600, by rename) after
// making sure the data directory exists; a file there that does not read
// as a token list is first copied aside with one log line, and when that
// copy fails it is not replaced.
Status save_push_tokens(const std::vector<PushToken>& tokens);

// The token goes to the end of the list, replacing any entry with the same
// token and, when a device is given, the device's earlier token. The new
// number of entries, or "invalid push token" for a token outside 20 to 4096
// bytes (then nothing changes). A failed write is not reported.
Result<std::size_t> register_push_token(std::string_view token, std::string_view platform,
                                        const std::optional<std::string>& device_id);
// Removes every entry with this token, whoever it belongs to (the cloud
// reports it dead), and rewrites the file even when none was there.
void remove_push_token(std::string_view token);
// Removes the entries with this token that belong to the device or to no
// device, and rewrites the file even when none was there: a phone may drop
// its own token, never another phone's.
void remove_device_push_token(std::string_view token, std::string_view device_id);
// Removes every token of the device (ids compared byte for byte), writing
// only when any went; the number removed.
std::size_t remove_push_tokens_of_device(std::string_view device_id);
// The number of entries, every device's.
std::size_t push_token_count();

}  // namespace quarlo
