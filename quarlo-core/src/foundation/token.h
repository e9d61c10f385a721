// The admin token: the one shared secret the local command line and the
// desktop send as "Bearer <token>" to the daemon's /admin routes. It lives in
// `token` (mode 0600), QUARLO_TOKEN overrides it, it is made on first use,
// cached for the process and can be rotated.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/result.h"

namespace quarlo {

std::string admin_token_path();

// 24 random bytes as unpadded base64url: 32 characters.
std::string new_admin_token();

// The cache of one process. Tests make their own to stand for a fresh
// process.
class AdminTokenStore {
 public:
  // QUARLO_TOKEN when set and not blank (never cached, so it wins on every
  // call), else the cache, else the file, else a new token (a failed save is
  // ignored: the process keeps using it). Never fails.
  std::string token();
  // The file's token, or a new one saved and cached; true when made now.
  Result<std::pair<std::string, bool>> load_or_create();
  // A new token saved and cached, with a `token-rotate` audit entry. A
  // failed save leaves the cache as it was.
  Result<std::string> rotate();

 private:
  std::mutex mu_;       // held only to read or replace the cached text
  std::mutex make_mu_;  // held while a first token is read or made
  std::optional<std::string> cached_;
};

AdminTokenStore& admin_token_store();

std::string admin_token();
Result<std::pair<std::string, bool>> load_or_create_admin_token();
Result<std::string> rotate_admin_token();
// What tells one version of the token file from another without reading
// it: a rename into place gives a new inode, an edit in place a new size
// or time.
struct TokenFileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const TokenFileVersion&) const = default;
};
// Nothing when the file cannot be examined (missing included).
std::optional<TokenFileVersion> admin_token_file_version();

// The token the file holds now, if any: nothing is made, cached or moved
// aside, so a daemon may look as often as it likes.
std::optional<std::string> admin_token_in_file();
// Whether QUARLO_TOKEN sets the token (set and not blank).
bool admin_token_from_env();

// Writes the token and a line feed by temporary file and rename, mode 0600,
// after making sure the data directory exists with mode 0700.
Status save_admin_token(const std::string& token);

}  // namespace quarlo
