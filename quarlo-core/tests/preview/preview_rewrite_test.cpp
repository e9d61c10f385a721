// The preview's text rewriting, one table per function with the exact
// outputs: bare hosts from what a phone sends, local development hosts,
// local URLs moved onto the public base, cookies, origins inside page text,
// the head line functions and the rebuilt answer head.
#include "preview/preview_rewrite.h"
#include "support/without_avx2.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quarlo {
namespace {

using Opt = std::optional<std::string>;

TEST(PreviewRewrite, EqIgnoreAsciiCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(eq_ignore_ascii_case("Host", "hOST"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("host", "hosts"));
  EXPECT_FALSE(eq_ignore_ascii_case("[", "{"));  // 0x5B vs 0x7B: not letters
  EXPECT_FALSE(eq_ignore_ascii_case("\xc3\xa9", "\xc3\x89"));  // é / É: exact outside A-Z
}

TEST(PreviewRewrite, ParseRewriteHost) {
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"https://My-App.Local:8080/x/y", "My-App.Local"},
      {"  host  ", "host"},
      {"host:", std::nullopt},
      {":8080", std::nullopt},
      {"host:80a", std::nullopt},
      {"[::1]:3000", std::nullopt},
      {"a b", std::nullopt},
      {"a_b", std::nullopt},
      {"localhost", "localhost"},
      {"x://y://z", std::nullopt},  // the cut leaves "y:"
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"example.local/path", "example.local"},
      {"h\xc3\xa9.local", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_rewrite_host(in), want) << in;
}

TEST(PreviewRewrite, IsLocalDevHost) {
  for (const char* local :
       {"localhost", "localhost.", "app.localhost", "local", "printer.lan", "x.home.arpa",
        "home.arpa", "a.invalid", "10.1.2.3", "127.9.9.9", "172.31.0.1", "169.254.3.4",
        "192.168.0.1", "0.0.0.0", "x.test", "svc.internal", "172.16.0.0"})
    EXPECT_TRUE(is_local_dev_host(local)) << local;
  for (const char* other : {"172.32.0.1", "8.8.8.8", "example.com", "::1", "LOCALHOST", "mylocal",
                            "172.15.255.255", "0.0.0.1", "10.1.2", "10.1.2.3.4", "010.1.2.3",
                            "256.1.1.1", ""})
    EXPECT_FALSE(is_local_dev_host(other)) << other;
}

TEST(PreviewRewrite, RewriteLocalUrl) {
  const std::string base = "https://p.example/";
  struct Case {
    std::string url;
    Opt rewrite_host;
    Opt want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173/a?b#c", std::nullopt, "https://p.example/a?b#c"},
      {"http://127.0.0.1:3000", std::nullopt, "https://p.example/"},
      {"//127.0.0.1/x", std::nullopt, "https://p.example/x"},
      {"HTTPS://LOCALHOST/x", std::nullopt, "https://p.example/x"},
      {"http://[::1]:3000/x", std::nullopt, "https://p.example/x"},
      {"http://user@localhost/", std::nullopt, std::nullopt},
      {"ftp://localhost/", std::nullopt, std::nullopt},
      {"http://192.168.1.5/", std::nullopt, std::nullopt},
      {"h", std::nullopt, std::nullopt},
      {"http://my.dev:1/x", "My.Dev", "https://p.example/x"},
      {"http://my.dev:1/x", std::nullopt, std::nullopt},
      {"http://a b/x", "a b", std::nullopt},  // a refused rewrite host is not given
      {"http://localhost/x", "a b", "https://p.example/x"},
      {"  http://0.0.0.0:8080?q=1  ", std::nullopt, "https://p.example?q=1"},
      {"http://app.localhost#top", std::nullopt, "https://p.example#top"},
      {"http://[::2]/", std::nullopt, std::nullopt},
      {"ws://localhost/", std::nullopt, std::nullopt},
      {"http://localhost.evil/", std::nullopt, std::nullopt},
      {"/relative", std::nullopt, std::nullopt},
      {"http://LocalHost/Path/KeepsCase", std::nullopt, "https://p.example/Path/KeepsCase"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite_local_url(c.url, c.rewrite_host, base), c.want) << c.url;
  EXPECT_EQ(rewrite_local_url("http://localhost/x", std::nullopt, "http://p:8/"), "http://p:8/x");
  EXPECT_EQ(rewrite_local_url("http://localhost/x", std::nullopt, "http://p:8"), "http://p:8/x");
}

TEST(PreviewRewrite, RewriteSetCookie) {
  struct Case {
    std::string value;
    bool keep_secure;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a=1; Domain=x; Secure; SameSite=None; Path=/", false, "a=1; SameSite=Lax; Path=/"},
      {"a=1; Domain=x; Secure; SameSite=None; Path=/", true, "a=1; Secure; SameSite=None; Path=/"},
      {"a=1;;  ; Path=/", false, "a=1; Path=/"},
      {" a=1 ", false, "a=1"},
      {"; x", false, "; x"},  // the empty name=value piece is kept
      {"a=1; samesite = NONE", false, "a=1; SameSite=Lax"},
      {"a=1; SameSite=Strict", false, "a=1; SameSite=Strict"},
      {"a=1; DOMAIN = y; HttpOnly", true, "a=1; HttpOnly"},
      {"a=1; secure=1", false, "a=1"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_set_cookie(c.value, c.keep_secure), c.want) << c.value;
}

// The plain pattern the response rewriting builds for a development host.
std::string plain_pattern(const std::string& escaped_host) {
  return "(?i)(?:https?:)?//" + escaped_host + "(?::\\d+)?";
}

TEST(PreviewRewrite, RewriteOriginsInText) {
  const std::string pattern = plain_pattern("dev\\.local");
  const std::string text =
      "x http://dev.local:3000/a 'https://dev.local' //dev.local.evil http://dev.local-2 "
      "http://dev.local\xc3\xa9";
  EXPECT_EQ(rewrite_origins_in_text(text, pattern, "https://p.example"),
            "x https://p.example/a 'https://p.example' //dev.local.evil http://dev.local-2 "
            "http://dev.local\xc3\xa9");
  // Followed by the end of the text, by a quote, by a digit of another script.
  EXPECT_EQ(rewrite_origins_in_text("go to HTTP://DEV.LOCAL", pattern, "O"), "go to O");
  EXPECT_EQ(rewrite_origins_in_text("\"//dev.local:1\"", pattern, "O"), "\"O\"");
  EXPECT_EQ(rewrite_origins_in_text("//dev.local_x //dev.local\xd9\xa3", pattern, "O"),
            "//dev.local_x //dev.local\xd9\xa3");  // "_" and ARABIC-INDIC DIGIT THREE
  // The replacement is literal.
  EXPECT_EQ(rewrite_origins_in_text("//dev.local/", pattern, "$1\\0"), "$1\\0/");
  // A pattern that does not compile leaves the text alone.
  EXPECT_EQ(rewrite_origins_in_text("a ( b", "(", "X"), "a ( b");
  // Text that is not UTF-8 has no match.
  EXPECT_EQ(rewrite_origins_in_text("//dev.local \xff", pattern, "O"), "//dev.local \xff");
}

TEST(PreviewRewrite, RewriteOriginsInTextKeepsManyPatternsApart) {
  // More hosts than the cache holds, each asked twice: every answer stays
  // that of its own pattern.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string host = "h" + std::to_string(i) + "\\.test";
      EXPECT_EQ(rewrite_origins_in_text("//h" + std::to_string(i) + ".test/ //h99.test/",
                                        plain_pattern(host), "O"),
                "O/ //h99.test/")
          << i;
    }
  }
}

// The page rewriting as the two passes give it, one after the other.
std::string two_passes(const std::string& text, const std::string& host,
                       const std::string& origin) {
  std::string escaped;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c))) escaped += '\\';
    escaped += c;
  }
  std::string slashed;
  for (char c : origin) {
    if (c == '/') slashed += '\\';
    slashed += c;
  }
  const std::string once = rewrite_origins_in_text(text, plain_pattern(escaped), origin);
  return rewrite_origins_in_text(once, "(?i)(?:https?:)?\\\\/\\\\/" + escaped + "(?::\\d+)?",
                                 slashed);
}

// Hosts and origins for which one scan is used, and some for which a
// replaced origin could become part of an escaped match (a backslash in the
// origin, an origin ending in a scheme's start, a host ending in one).
const std::vector<std::pair<std::string, std::string>> kHostsAndOrigins = {
    {"localhost", "https://p.example"},  {"Dev.Local", "http://192.168.1.5:8080"},
    {"a-b.test", "http://x"},            {"myhttp", "https://p.example"},
    {"bench", "http://p"},               {"localhost", "http://x\\/\\/localhost"},
    {"localhost", "http://myhttp"},      {"localhost", "https://a.HTtps:"},
    {"localhost", "http://caf\xc3\xa9"},
};

TEST(PreviewRewrite, DevHostUrlsInOneScanMatchTheTwoPasses) {
  struct Case {
    std::string text, host, origin, want;
  };
  const std::vector<Case> cases = {
      {"<a href=\"http://localhost:5173/a\"> \"http:\\/\\/LOCALHOST:1\\/b\" //localhost.x",
       "localhost", "https://p.example",
       "<a href=\"https://p.example/a\"> \"https:\\/\\/p.example\\/b\" //localhost.x"},
      // An escaped URL directly before a scheme-relative one: after the first
      // pass it is followed by the origin's "h", a name, and stays.
      {"\\/\\/localhost//localhost/", "localhost", "https://p.example",
       "\\/\\/localhosthttps://p.example/"},
      {"\\/\\/localhost:80//localhost", "localhost", "https://p.example",
       "\\/\\/localhost:80https://p.example"},
      // Before a plain URL that stays (it goes on with a name) it is replaced.
      {"\\/\\/localhost//localhost-x", "localhost", "https://p.example",
       "https:\\/\\/p.example//localhost-x"},
      // The first pass's origin completes an escaped match of the second.
      {"\\/\\/myhttp://myhttp", "myhttp", "https://p.example", "\\/\\/myhttps://p.example"},
      {"//localhost:\\/\\/localhost", "localhost", "http://myhttp",
       "http://myhttp:\\/\\/myhttp"},
      {"//localhost/ x \\/\\/localhost", "localhost", "http://x\\/\\/localhost",
       "http://xhttp:\\/\\/x\\\\/\\\\/localhost/ x http:\\/\\/x\\\\/\\\\/localhost"},
      {"caf\xc3\xa9 //localhost\xe2\x80\x8b \\/\\/LocalHost\xc5\xbf", "localhost",
       "https://p.example", "caf\xc3\xa9 https://p.example\xe2\x80\x8b \\/\\/LocalHost\xc5\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(two_passes(c.text, c.host, c.origin), c.want) << c.text;
    EXPECT_EQ(rewrite_dev_host_urls(c.text, c.host, c.origin), c.want) << c.text;
  }

  // Every text of up to four pieces, and longer random ones, for each host
  // and origin: the same bytes as the two passes.
  for (const auto& [host, origin] : kHostsAndOrigins) {
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<std::string> pieces = {
        "//", "\\/\\/", "http:", "hTTp\xc5\xbf:", host, upper, host.substr(0, host.size() - 1),
        ":8", "/", "\\", "h", "-", "\xc3\xa9", "\"",
        // The Kelvin sign (a "k" folded), and a digit of another script.
        "\xe2\x84\xaa", "\xd9\xa3"};
    std::vector<std::size_t> at;
    for (std::size_t length = 0; length <= 4; ++length) {
      at.assign(length, 0);
      for (;;) {
        std::string text;
        for (std::size_t i : at) text += pieces[i];
        ASSERT_EQ(rewrite_dev_host_urls(text, host, origin), two_passes(text, host, origin))
            << "text " << text << ", host " << host << ", origin " << origin;
        std::size_t k = 0;
        while (k < length && ++at[k] == pieces.size()) at[k++] = 0;
        if (k == length) break;
      }
    }
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; ++n) {
      std::string text;
      for (std::size_t i = rng() % 16; i > 0; --i) text += pieces[rng() % pieces.size()];
      ASSERT_EQ(rewrite_dev_host_urls(text, host, origin), two_passes(text, host, origin))
          << "text " << text << ", host " << host << ", origin " << origin;
    }
  }
}

// Each URL of a table at every place of a text (before, across and after
// the places where a scan in steps of 16 or 32 bytes turns over), with a
// few bytes after it, and next to another: the same bytes as the two passes.
TEST(PreviewRewrite, DevHostUrlsAtEveryPlaceMatchTheTwoPasses) {
  const std::vector<std::string> urls = {
      "//localhost", "http://localhost:5173/a", "HTTPS://LOCALHOST", "http:\\/\\/localhost:80\\/x",
      "https:\\/\\/localhost", "//localhost:", "//localhost:12\xd9\xa3", "//localhost:\xd9\xa3",
      "//localhost.x", "//localhost\xe2\x80\x8b", "//localhost\xc3\xa9", "//locALhost_",
      "//locahost", "//localhos", "/localhost", "\\/\\/localhost", "\\/localhost", "\\//localhost",
      "//loca\xe2\x84\xaalhost", "//localho\xc5\xbft", "httpS://localhost", "http\xc5\xbf://localhost",
      "ttps://localhost", "http:/\\/localhost", "//localhost//localhost", "\\/\\/localhost//localhost",
      "/l/l/l/l/l/l/l/l//localhost", "/\xc3\xa9/\xe2\x84\xaa//localhost", "//\xe2\x84\xaait.test",
      "//kit.te\xc5\xbft:1", "//KIT.TEST",
  };
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"localhost", "https://p.example"}, {"kit.test", "http://x"}, {"192.168.1.5", "https://p"}};
  // With the processor's widest instructions and without them.
  for (const bool narrow : {false, true}) {
    const test::WithoutAvx2 width(narrow);
    for (const auto& [host, origin] : hosts) {
      for (std::string url : urls) {
        // The same URLs naming this host.
        for (std::size_t at = 0; (at = url.find("localhost", at)) != std::string::npos;)
          url.replace(at, 9, host), at += host.size();
        for (std::size_t before = 0; before <= 40; ++before) {
          for (const std::string after : {"", "/", "x", "\"\xc3\xa9", ":8080/p"}) {
            const std::string text = std::string(before, 'a') + url + after;
            ASSERT_EQ(rewrite_dev_host_urls(text, host, origin), two_passes(text, host, origin))
                << "text " << text << ", host " << host;
            const std::string twice = text + url + after;
            ASSERT_EQ(rewrite_dev_host_urls(twice, host, origin), two_passes(twice, host, origin))
                << "text " << twice << ", host " << host;
          }
        }
      }
    }
  }
}

// Runs offloaded jobs the ways another thread may: on a thread of its own
// at once, late (after the caller took the work back), inside the call,
// or never. Its threads are joined when it goes.
class Offloader {
 public:
  enum class Way { kThread, kLate, kInline, kNever };
  explicit Offloader(Way way) : way_(way) {}
  ~Offloader() {
    for (auto& t : threads_) t.join();
  }
  OffloadJob job() {
    return [this](std::function<void()> job) {
      switch (way_) {
        case Way::kThread:
          threads_.emplace_back(std::move(job));
          break;
        case Way::kLate:
          threads_.emplace_back([job = std::move(job)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            job();
          });
          break;
        case Way::kInline:
          job();
          break;
        case Way::kNever:
          break;
      }
    };
  }

 private:
  Way way_;
  std::vector<std::thread> threads_;
};

// A large text scanned and rewritten in two halves, its second half by
// another thread or taken back: the same bytes as one pass, wherever the
// cut falls (at a URL's either side, by escaped and plain URLs next to
// each other, or nowhere near the middle, when it is done whole), and
// whoever does it; the halves come back as two blocks, in order.
TEST(PreviewRewrite, DevHostUrlsInHalvesMatchOneScan) {
  std::string filler;
  for (int i = 0; filler.size() < 200'000; ++i)
    filler += "<a href=\"http://localhost:5173/p/" + std::to_string(i) +
              "\">x</a> \"https:\\/\\/LocalHost\\/a\" //localhost.x //loca\xe2\x84\xaalhost:\xd9\xa3\n";
  // What stands at the middle of the text, where it is cut.
  const std::vector<std::string> middles = {
      "", " ", "//localhost", "//localhost ", " //localhost", "\\/\\/localhost//localhost",
      "http://localhost:80", std::string(9000, 'a'), std::string(9000, '/') + "//localhost",
      "\xc3\xa9 //localhost\xc3\xa9"};
  using Way = Offloader::Way;
  for (const std::string& middle : middles) {
    for (std::size_t shift : {0, 1, 7, 100}) {
      const std::string text = filler + std::string(shift, 'b') + middle + filler;
      const std::string want = rewrite_dev_host_urls(text, "localhost", "https://p.example");
      // Only a run of 9,000 bytes without a place to cut keeps it whole.
      const bool whole = middle.size() >= 9000;
      for (const Way way : {Way::kThread, Way::kLate, Way::kInline, Way::kNever}) {
        Offloader offloader(way);
        EXPECT_TRUE(rewrite_dev_host_urls(text, "localhost", "https://p.example", offloader.job()) ==
                    want)
            << "middle " << middle.substr(0, 40) << ", shift " << shift << ", way "
            << static_cast<int>(way);
        const DevHostBlocks blocks =
            rewrite_dev_host_urls_in_blocks(text, "localhost", "https://p.example", offloader.job());
        EXPECT_EQ(blocks.second.empty(), whole) << "middle " << middle.substr(0, 40);
        EXPECT_TRUE(blocks.first + blocks.second == want)
            << "middle " << middle.substr(0, 40) << ", shift " << shift << ", way "
            << static_cast<int>(way);
      }
    }
  }
}

TEST(PreviewRewrite, SetCookieAndLocationLines) {
  EXPECT_EQ(rewrite_set_cookie_line("Set-Cookie: a=1; Secure", 0, false), "Set-Cookie: a=1; Secure");
  EXPECT_EQ(rewrite_set_cookie_line("set-cookie : a=1; Secure", 1, false), "set-cookie: a=1");
  EXPECT_EQ(rewrite_set_cookie_line("Set-Cookie: a=1; Secure", 3, true), "Set-Cookie: a=1; Secure");
  EXPECT_EQ(rewrite_set_cookie_line("X-Set-Cookie: a=1; Secure", 1, false),
            "X-Set-Cookie: a=1; Secure");
  EXPECT_EQ(rewrite_set_cookie_line("Set-Cookie a=1; Secure", 1, false), "Set-Cookie a=1; Secure");

  const std::string base = "https://p.example";
  bool flag = false;
  EXPECT_EQ(rewrite_location_line("Location: http://localhost:3000/x", 0, std::nullopt, base, flag),
            "Location: http://localhost:3000/x");
  EXPECT_FALSE(flag);
  EXPECT_EQ(rewrite_location_line("Location: http://localhost:3000/x", 2, std::nullopt, base, flag),
            "Location: https://p.example/x");
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_EQ(rewrite_location_line("Location: /x", 2, std::nullopt, base, flag), "Location: /x");
  EXPECT_FALSE(flag);
  EXPECT_EQ(rewrite_location_line(" location :  //dev.x/y ", 1, "dev.x", base, flag),
            "location: https://p.example/y");
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_EQ(rewrite_location_line("Content-Location: http://localhost/", 1, std::nullopt, base, flag),
            "Content-Location: http://localhost/");
  EXPECT_FALSE(flag);
}

TEST(PreviewRewrite, RequestOriginLines) {
  const std::string pub = "https://p.example";
  const std::string up = "http://127.0.0.1:3000";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Origin: HTTPS://P.EXAMPLE", "Origin: http://127.0.0.1:3000"},
      {"origin:https://p.example", "origin: http://127.0.0.1:3000"},
      {"Origin: https://p.example/", "Origin: https://p.example/"},
      {"Referer: https://p.example/x?y", "Referer: http://127.0.0.1:3000/x?y"},
      {"Referer: https://p.example?q", "Referer: http://127.0.0.1:3000?q"},
      {"Referer: https://p.example", "Referer: http://127.0.0.1:3000"},
      {"Referer: https://p.example#f", "Referer: https://p.example#f"},
      {"Referer: https://p.example.evil/", "Referer: https://p.example.evil/"},
      {"Referer: HTTPS://p.example/", "Referer: HTTPS://p.example/"},
      {"Host: p.example", "Host: p.example"},
      {"GET / HTTP/1.1", "GET / HTTP/1.1"},
      {"no colon", "no colon"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewrite_request_origin_line(in, pub, up), want) << in;
}

TEST(PreviewRewrite, HostHeaderLines) {
  for (const char* yes : {"Host: x", "host : x", "HOST:", "Host:x"})
    EXPECT_TRUE(is_host_header_line(yes)) << yes;
  for (const char* no : {" Host: x", "\tHost: x", "Hostx: y", "Host", "X-Host: y", ""})
    EXPECT_FALSE(is_host_header_line(no)) << no;
}

TEST(PreviewRewrite, RebuildResponseHead) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\nX-A: 1\r\n"
      "Connection: keep-alive\r\n\r\n";
  EXPECT_EQ(rebuild_response_head(head, 0, false),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebuild_response_head(head, 12, true),
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-A: 1\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\n");
  std::string bare = head;
  for (std::size_t at; (at = bare.find("\r\n")) != std::string::npos;) bare.erase(at, 1);
  EXPECT_EQ(rebuild_response_head(bare, 0, false), rebuild_response_head(head, 0, false));
  // Lines without ":" stay; an old Content-Length goes, whatever its case.
  EXPECT_EQ(rebuild_response_head("HTTP/1.0 404 Nope\r\nodd line\r\ncontent-LENGTH : 99\r\n", 3,
                                  false),
            "HTTP/1.0 404 Nope\r\nodd line\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebuild_response_head("", 0, false),
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace quarlo
