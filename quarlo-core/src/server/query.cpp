#include "server/query.h"

#include <algorithm>

#include "lib/numbers.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" its byte, a stray "%" itself.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8_lossy(out);
}

}  // namespace

Result<QueryMembers> QueryMembers::read(const std::optional<std::string>& query,
                                        std::initializer_list<std::string_view> names) {
  QueryMembers out;
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (out.values_.contains(name)) return fail("duplicate field `" + name + "`");
    out.values_.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> QueryMembers::text(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::uint64_t>> QueryMembers::unsigned_number(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::optional<std::uint64_t>();
  if (auto n = parse_unsigned<std::uint64_t>(*v)) return std::optional<std::uint64_t>(*n);
  std::string_view digits = *v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (v->empty()) return fail(std::string(name) + ": cannot parse integer from empty string");
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) return fail(std::string(name) + ": number too large to fit in target type");
  return fail(std::string(name) + ": invalid digit found in string");
}

HttpResponse query_refusal(std::string_view reason) {
  return HttpResponse::text(400, std::string(kQueryRefusalPrefix) + std::string(reason));
}

}  // namespace quarlo
