// Random heads, URLs, cookies and page texts against every rewriting
// function: nothing may crash or trip a sanitizer, and the few promises that
// hold for any input are checked (a rebuilt head always ends its headers
// with the fixed length and "Connection: close"; a refused URL stays
// refused; hosts that parse contain only the allowed characters). The seed
// is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "preview/preview_rewrite.h"

namespace quarlo {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

// Pieces that steer the inputs towards the interesting paths, mixed with
// random bytes.
const std::vector<std::string> kPieces = {
    "http://", "https://", "//", "HTTP://", "localhost", "127.0.0.1", "[::1]", "[", "]", ":",
    "3000", "/", "?", "#", "@", ";", "=", " ", "\t", "\r\n", "\n", "\r", "Host:", "Location:",
    "Set-Cookie:", "Origin:", "Referer:", "Content-Length:", "Connection:", "Transfer-Encoding:",
    "Content-Encoding:", "Secure", "SameSite=None", "Domain=x", "dev.local", ".", "-", "_",
    "\xc3\xa9", "\xd9\xa3", "\xff", "\xe2\x80\x8b", "0.0.0.0", "10.", "256", "x", "HTTP/1.1 200 OK",
};

std::string random_text(Rng& rng, std::size_t max_parts) {
  std::string s;
  const std::size_t parts = pick(rng, max_parts + 1);
  for (std::size_t i = 0; i < parts; ++i) {
    if (pick(rng, 3) == 0) {
      const std::size_t n = 1 + pick(rng, 6);
      for (std::size_t k = 0; k < n; ++k) s += static_cast<char>(rng() & 0xFF);
    } else {
      s += kPieces[pick(rng, kPieces.size())];
    }
  }
  return s;
}

std::optional<std::string> maybe(Rng& rng, std::string s) {
  if (pick(rng, 3) == 0) return std::nullopt;
  return s;
}

TEST(PreviewRewriteFuzz, EveryFunctionTakesAnyInput) {
  Rng rng(0x9105);
  const std::vector<std::string> patterns = {
      "(?i)(?:https?:)?//dev\\.local(?::\\d+)?", "(?i)(?:https?:)?\\\\/\\\\/localhost(?::\\d+)?",
      "(", "", "a*", "(?i)\\b", "[\\w-]+"};
  for (int i = 0; i < 20000; ++i) {
    const std::string a = random_text(rng, 12);
    const std::string b = random_text(rng, 6);
    const bool flag = pick(rng, 2) == 0;
    const std::size_t number = pick(rng, 3);

    (void)eq_ignore_ascii_case(a, b);
    if (auto host = parse_rewrite_host(a)) {
      ASSERT_FALSE(host->empty());
      for (char c : *host)
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') << *host;
    }
    (void)is_local_dev_host(a);
    (void)parse_dotted_ipv4(a);
    if (auto moved = rewrite_local_url(a, maybe(rng, b), "https://p.example/")) {
      ASSERT_TRUE(moved->starts_with("https://p.example")) << a;
    }
    (void)rewrite_set_cookie(a, flag);
    (void)rewrite_origins_in_text(a, patterns[pick(rng, patterns.size())], b);
    (void)rewrite_set_cookie_line(a, number, flag);
    bool rewritten = false;
    (void)rewrite_location_line(a, number, maybe(rng, b), "http://h", rewritten);
    (void)rewrite_request_origin_line(a, b, "http://127.0.0.1:1");
    (void)is_host_header_line(a);
    const std::string rebuilt = rebuild_response_head(a, i, flag);
    ASSERT_TRUE(rebuilt.ends_with("\r\nContent-Length: " + std::to_string(i) +
                                  "\r\nConnection: close\r\n\r\n"))
        << rebuilt;
  }
}

}  // namespace
}  // namespace quarlo
