#include "attention/push_tokens.h"

#include <algorithm>

#include "foundation/home.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// The tokens of a file's text, or why it is not a token list.
Result<std::vector<PushToken>> parse_tokens(const std::string& text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  return json::decode<std::vector<PushToken>>(text);
}

// Why a file's bytes are no token list, or nothing.
std::optional<std::string> why_damaged(const std::string& bytes) {
  auto parsed = parse_tokens(bytes);
  if (parsed) return std::nullopt;
  return parsed.error();
}

// Drops the matching entries and saves the rest, also when none matched.
template <class Pred>
std::size_t remove_and_save(Pred matches, bool save_always) {
  std::lock_guard lock(push_tokens_lock());
  auto tokens = load_push_tokens();
  const std::size_t removed = std::erase_if(tokens, matches);
  // A failed write is the store's own business; the caller's answer holds.
  if (removed > 0 || save_always) (void)save_push_tokens(tokens);
  return removed;
}

}  // namespace

std::string push_tokens_path() { return data_file("push-tokens.json"); }

std::mutex& push_tokens_lock() {
  static std::mutex* mu = new std::mutex();  // lives until the process ends
  return *mu;
}

std::vector<PushToken> load_push_tokens() {
  auto content = read_file(push_tokens_path());
  if (!content || !*content) return {};
  auto tokens = parse_tokens(**content);
  if (!tokens) return {};
  return std::move(tokens).value();
}

Status save_push_tokens(const std::vector<PushToken>& tokens) {
  // A failure here shows as the write's failure below.
  (void)ensure_data_dir();
  // Whatever the user had there is kept before it is replaced.
  return replace_store_file(push_tokens_path(), "push", json::dump_pretty(json::to_json(tokens)),
                            0600, why_damaged);
}

Result<std::size_t> register_push_token(std::string_view token, std::string_view platform,
                                        const std::optional<std::string>& device_id) {
  if (token.size() < kMinPushTokenBytes || token.size() > kMaxPushTokenBytes)
    return fail("invalid push token");
  std::lock_guard lock(push_tokens_lock());
  auto tokens = load_push_tokens();
  std::erase_if(tokens, [&](const PushToken& t) {
    return t.token == token || (device_id && t.deviceId == device_id);
  });
  tokens.push_back(PushToken{std::string(token), std::string(platform), device_id});
  (void)save_push_tokens(tokens);
  return tokens.size();
}

void remove_push_token(std::string_view token) {
  remove_and_save([&](const PushToken& t) { return t.token == token; }, true);
}

void remove_device_push_token(std::string_view token, std::string_view device_id) {
  remove_and_save(
      [&](const PushToken& t) {
        return t.token == token && (!t.deviceId || *t.deviceId == device_id);
      },
      true);
}

std::size_t remove_push_tokens_of_device(std::string_view device_id) {
  return remove_and_save([&](const PushToken& t) { return t.deviceId && *t.deviceId == device_id; },
                         false);
}

std::size_t push_token_count() {
  std::lock_guard lock(push_tokens_lock());
  return load_push_tokens().size();
}

}  // namespace quarlo
