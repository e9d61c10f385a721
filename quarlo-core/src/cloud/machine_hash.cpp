#include "cloud/machine_hash.h"

#include <filesystem>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/digest.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "platform/platform_uuid.h"

namespace quarlo {
namespace {

constexpr std::size_t kSaltDigits = 64;

bool is_salt(std::string_view s) {
  return s.size() == kSaltDigits &&
         s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The file's salt, as read and trimmed; nothing when it does not read.
// Malformed content is said once per call and leaves the file as it is.
std::optional<std::optional<std::string>> read_salt(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  const std::string_view salt = trim_space(**bytes);
  if (!is_salt(salt)) {
    log_err("machine: " + path + " is malformed; not binding");
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::string(salt));
}

}  // namespace

std::string install_salt_path() { return data_file("install-salt"); }

std::optional<std::string> machine_hash_for(const std::optional<std::string>& platform_id,
                                            const std::string& salt_path) {
  if (!platform_id) return std::nullopt;
  auto salt = read_salt(salt_path);
  if (!salt) {
    // Made whole under a temporary name and linked into place, so a salt
    // never exists half-written; the loser of a race reads the winner's.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(salt_path).parent_path(), ec);
    std::string fresh = random_hex(kSaltDigits / 2);
    auto created = create_file_exclusive(salt_path, fresh, 0600);
    if (!created) return std::nullopt;
    salt = *created ? std::optional<std::optional<std::string>>(std::move(fresh)) : read_salt(salt_path);
    if (!salt) return std::nullopt;
  }
  if (!*salt) return std::nullopt;
  return sha256_hex(*platform_id + **salt + std::string(kMachineHashLabel));
}

std::optional<std::string> machine_hash() {
  // A data folder made here gets the mode every other maker gives it.
  if (std::error_code ec; !std::filesystem::exists(data_dir(), ec)) (void)ensure_data_dir();
  return machine_hash_for(platform_uuid(), install_salt_path());
}

CloudHeaders with_machine_hash(CloudHeaders headers, const std::optional<std::string>& hash) {
  if (hash) headers.emplace_back(std::string(kMachineHashHeader), *hash);
  return headers;
}

void forget_tunnel_credentials() {
  (void)delete_secret(kTunnelTokenSecret);
  (void)delete_secret(kTunnelHostnameSecret);
}

}  // namespace quarlo
