#include "relay_exec.h"

#include "lib/digest.h"
#include "lib/env.h"
#include "lib/utf8.h"

namespace quarlo {

const std::string& relay_marker() {
  // A function-local static is made exactly once even when the first calls race.
  static const std::string marker = random_hex(16);
  return marker;
}

bool refuse_plaintext_relay() {
  auto var = env_get("QUARLO_RELAY_PLAINTEXT");
  if (!var || !is_valid_utf8(*var)) return true;
  std::string_view t = trim_space(*var);
  constexpr std::string_view kAllow = "allow";
  if (t.size() != kAllow.size()) return true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAllow[i]) return true;
  }
  return false;
}

json::Json e2e_required_body() {
  return json::Json{
      {"error", "e2e_required"},
      {"message", "this computer accepts only end-to-end encrypted remote connections"}};
}

}  // namespace quarlo
