// Query strings read the way every route that takes one reads them: members
// split at "&", name and value at the first "=", "+" a space and percent
// escapes decoded (bytes that are not UTF-8 replaced). A route names the
// members it reads; each may be given once, the others are ignored. A query
// that does not fit is refused with a plain-text 400 before the route looks
// at the caller.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "server/router.h"

namespace quarlo {

inline constexpr std::string_view kQueryRefusalPrefix = "Failed to deserialize query string: ";

class QueryMembers {
 public:
  // The named members of `query` (nothing: no query at all); fails with the
  // reason when one of them is given twice.
  static Result<QueryMembers> read(const std::optional<std::string>& query,
                                   std::initializer_list<std::string_view> names);

  std::optional<std::string> text(std::string_view name) const;
  // An unsigned decimal number that fits 64 bits, an optional "+" before
  // it; nothing when absent; the reason when it is not such a number.
  Result<std::optional<std::uint64_t>> unsigned_number(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// 400 "Failed to deserialize query string: <reason>", plain text.
HttpResponse query_refusal(std::string_view reason);

}  // namespace quarlo
