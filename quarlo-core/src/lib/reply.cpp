#include "lib/reply.h"

namespace quarlo {

ErrorReply error_reply(unsigned status, std::string_view error) {
  ErrorReply r;
  r.status = status;
  r.body["error"] = std::string(error);
  return r;
}

}  // namespace quarlo
