#include "lib/session_id.h"

namespace quarlo {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdLen) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quarlo
