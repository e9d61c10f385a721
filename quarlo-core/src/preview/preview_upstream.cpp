#include "preview/preview_upstream.h"

#include "lib/numbers.h"
#include "lib/utf8.h"
#include "preview/preview_rewrite.h"

namespace quarlo {
namespace {

// The head's lines split at LF, one CR before each LF dropped, calling
// `each(line, number)` until it answers false.
template <class F>
void for_each_line(std::string_view head, F each) {
  std::size_t start = 0;
  for (std::size_t number = 0;; ++number) {
    const std::size_t lf = head.find('\n', start);
    std::string_view line =
        head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!each(line, number)) return;
    if (lf == std::string_view::npos) return;
    start = lf + 1;
  }
}

std::string_view first_line(std::string_view head) {
  std::string_view line;
  for_each_line(head, [&](std::string_view l, std::size_t) {
    line = l;
    return false;
  });
  return line;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::uint16_t response_status(std::string_view head) {
  const std::string_view line = first_line(head);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(space + 1);
  return parse_unsigned<std::uint16_t>(rest.substr(0, rest.find(' '))).value_or(0);
}

BodyFraming response_body_framing(std::string_view head, bool request_is_head) {
  using Kind = BodyFraming::Kind;
  const std::uint16_t status = response_status(head);
  if ((status >= 100 && status <= 199) || request_is_head || status == 204 || status == 304)
    return {Kind::kNone, 0};
  if (auto te = header_values(head, "transfer-encoding"); !te.empty()) {
    const std::string last = ascii_lowered(trim_space(te.back()));
    return {last.ends_with("chunked") ? Kind::kChunked : Kind::kUntilClose, 0};
  }
  auto lengths = header_values(head, "content-length");
  if (lengths.size() == 1) {
    if (auto n = parse_unsigned<std::uint64_t>(lengths.front())) return {Kind::kLength, *n};
  }
  return {Kind::kUntilClose, 0};
}

std::vector<std::string> header_values(std::string_view head, std::string_view name) {
  std::vector<std::string> out;
  for_each_line(head, [&](std::string_view line, std::size_t number) {
    if (number == 0 || line.starts_with(' ') || line.starts_with('\t')) return true;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (eq_ignore_ascii_case(trim_space(line.substr(0, colon)), name))
      out.emplace_back(trim_space(line.substr(colon + 1)));
    return true;
  });
  return out;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::optional<std::string> out;
  for_each_line(head, [&](std::string_view line, std::size_t number) {
    if (number == 0) return true;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (!eq_ignore_ascii_case(trim_space(line.substr(0, colon)), name)) return true;
    out = std::string(trim_space(line.substr(colon + 1)));
    return false;
  });
  return out;
}

bool is_head_method(std::string_view method) { return eq_ignore_ascii_case(method, "HEAD"); }

bool is_retry_safe_method(std::string_view method) {
  return eq_ignore_ascii_case(method, "GET") || eq_ignore_ascii_case(method, "HEAD") ||
         eq_ignore_ascii_case(method, "OPTIONS");
}

bool is_self_redirect(std::string_view response_head, std::string_view request_head,
                      const std::optional<std::string>& rewrite_host,
                      std::string_view public_base) {
  const std::string_view request_line = first_line(request_head);
  const std::size_t space = request_line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view target = request_line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  auto location = header_value(response_head, "location");
  if (!location) return false;
  auto moved = rewrite_local_url(*location, rewrite_host, public_base);
  if (!moved) return false;
  while (!public_base.empty() && public_base.back() == '/') public_base.remove_suffix(1);
  return *moved == std::string(public_base) + std::string(target);
}

std::optional<std::pair<std::string, std::string>> zip_options(
    const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

}  // namespace quarlo
