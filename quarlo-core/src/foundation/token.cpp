#include "foundation/token.h"

#include <sys/stat.h>

#include "foundation/audit.h"
#include "foundation/home.h"
#include "lib/digest.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::size_t kTokenBytes = 24;

// The token in a file's or variable's text, when there is one.
std::optional<std::string> usable_token(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto t = trim_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> token_from_file() {
  auto content = read_file(admin_token_path());
  if (!content || !*content) return std::nullopt;
  auto token = usable_token(**content);
  // Text that is no token is kept aside before a new token replaces it.
  if (!token && !(*content)->empty())
    (void)copy_aside_damaged(admin_token_path(), "token", "not a token");
  return token;
}

}  // namespace

std::string admin_token_path() { return data_file("token"); }

std::string new_admin_token() { return base64url_encode(random_bytes(kTokenBytes)); }

Status save_admin_token(const std::string& token) {
  auto dir = ensure_data_dir();
  if (!dir) return dir;
  return write_file_atomic(admin_token_path(), token + "\n", 0600);
}

std::string AdminTokenStore::token() {
  if (auto v = env_get("QUARLO_TOKEN")) {
    if (auto t = usable_token(*v)) return *t;
  }
  {
    std::lock_guard g(mu_);
    if (cached_) return *cached_;
  }
  // Threads that find no token make one between them, so the file and the
  // cache never end up holding different tokens.
  std::lock_guard making(make_mu_);
  {
    std::lock_guard g(mu_);
    if (cached_) return *cached_;
  }
  std::string token;
  if (auto t = token_from_file()) {
    token = std::move(*t);
  } else {
    token = new_admin_token();
    (void)save_admin_token(token);
  }
  std::lock_guard g(mu_);
  cached_ = token;
  return token;
}

Result<std::pair<std::string, bool>> AdminTokenStore::load_or_create() {
  if (auto t = token_from_file()) return std::pair{std::move(*t), false};
  std::string token = new_admin_token();
  auto saved = save_admin_token(token);
  if (!saved) return fail(saved.error());
  std::lock_guard g(mu_);
  cached_ = token;
  return std::pair{token, true};
}

Result<std::string> AdminTokenStore::rotate() {
  std::string token = new_admin_token();
  auto saved = save_admin_token(token);
  if (!saved) return fail(saved.error());
  {
    std::lock_guard g(mu_);
    cached_ = token;
  }
  record_audit_event("token", "full", AuditKind::kTokenRotate, std::nullopt,
                     json::Json::object());
  return token;
}

AdminTokenStore& admin_token_store() {
  static AdminTokenStore* store = new AdminTokenStore();  // lives until the process ends
  return *store;
}

std::string admin_token() { return admin_token_store().token(); }

std::optional<TokenFileVersion> admin_token_file_version() {
  struct stat st{};
  if (::stat(admin_token_path().c_str(), &st) != 0) return std::nullopt;
  return TokenFileVersion{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> admin_token_in_file() {
  auto content = read_file(admin_token_path());
  if (!content || !*content) return std::nullopt;
  return usable_token(**content);
}

bool admin_token_from_env() {
  auto v = env_get("QUARLO_TOKEN");
  return v && usable_token(*v);
}
Result<std::pair<std::string, bool>> load_or_create_admin_token() {
  return admin_token_store().load_or_create();
}
Result<std::string> rotate_admin_token() { return admin_token_store().rotate(); }

}  // namespace quarlo
