#include "lib/session_id.h"

namespace quarlo {

bool is_id_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_session_id(std::string_view id) {
  return id.size() <= kMaxSessionIdLen && is_id_text(id);
}

}  // namespace quarlo
