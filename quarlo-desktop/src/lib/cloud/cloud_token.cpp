#include "quarlo-desktop/src/lib/cloud/cloud_token.h"

#include <mutex>
#include <variant>


namespace quarlo::desktop {
namespace {

struct NotLoaded {};
struct SignedOut {};
using SlotState = std::variant<NotLoaded, SignedOut, std::string>;

struct TokenSlot {
  std::mutex mu;
  SlotState state;
  std::shared_ptr<TokenStore> store;  // the program sets the Secret Service's
};

TokenSlot& slot() {
  // Never destroyed: worker threads may still use it while the process ends.
  static TokenSlot* s = new TokenSlot;
  return *s;
}

// Until the program names its store, there is none: nothing is kept, and
// never in a plain file.
class NoStore final : public TokenStore {
 public:
  Result<std::optional<std::string>, TokenStoreError> lookup() override { return fail(none()); }
  Result<void, TokenStoreError> store(const std::string&) override { return fail(none()); }
  Result<void, TokenStoreError> clear() override { return fail(none()); }

 private:
  static TokenStoreError none() { return {TokenStoreError::Kind::kUnavailable, "no secret store in this process"}; }
};

std::shared_ptr<TokenStore> current_store() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.store) s.store = std::make_shared<NoStore>();
  return s.store;
}

}  // namespace

std::optional<std::string> load_cloud_token() {
  auto& s = slot();
  {
    std::lock_guard lock(s.mu);
    if (auto* token = std::get_if<std::string>(&s.state)) return *token;
    if (std::holds_alternative<SignedOut>(s.state)) return std::nullopt;
  }
  auto read = current_store()->lookup();
  if (!read) return std::nullopt;  // not loaded: the next call asks the store again
  std::lock_guard lock(s.mu);
  if (*read)
    s.state = **read;
  else
    s.state = SignedOut{};
  return *read;
}

std::optional<std::string> held_cloud_token() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (auto* token = std::get_if<std::string>(&s.state)) return *token;
  return std::nullopt;
}

Result<void, CloudCallError> store_cloud_token(const std::string& token) {
  auto written = current_store()->store(token);
  if (!written) {
    const auto& e = written.error();
    return fail(cloud_internal_error(
        (e.kind == TokenStoreError::Kind::kUnavailable ? "keychain unavailable: " : "keychain write failed: ") +
        e.text));
  }
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.state = token;
  return {};
}

void forget_cloud_token() {
  (void)current_store()->clear();
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.state = SignedOut{};
}

void set_cloud_token_store(std::shared_ptr<TokenStore> store) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.store = std::move(store);
  s.state = NotLoaded{};
}

}  // namespace quarlo::desktop
