#include "session_host/engine_error.h"

#include <string_view>

namespace quarlo {
namespace {

// The messages are host error codes and system texts: ASCII white space is
// all that surrounds them.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string SessionEngineError::text() const {
  struct Visitor {
    std::string operator()(const UnsafeId& u) const { return "unsafe session id: " + u.id; }
    std::string operator()(const Unavailable&) const { return kSessionEngineUnavailableText; }
    std::string operator()(const Io& io) const {
      return "could not start the session engine: " + io.error.text;
    }
    std::string operator()(const Refused& r) const {
      std::string status = r.status ? "Some(" + std::to_string(*r.status) + ")" : "None";
      return "the session engine refused (" + status + "): " + std::string(trim(r.message));
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace quarlo
