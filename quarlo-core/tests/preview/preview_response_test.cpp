// What the preview does with a development server's answer: the head
// rewriting, the body plan, holding a body from a loopback socket, the
// rewritten answer (decoding, learning the development host, plain and
// escaped URLs) and passing a body on by its framing.
#include "preview/preview_response.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "preview/preview_io.h"
#include "preview/preview_state.h"
#include "support/preview_loop.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Kind = BodyFraming::Kind;
namespace asio = boost::asio;

// ---- compressed bodies ----

std::string zlib_stream(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip(std::string_view d) { return zlib_stream(d, 16 + 15); }
std::string zlib(std::string_view d) { return zlib_stream(d, 15); }
std::string raw_deflate(std::string_view d) { return zlib_stream(d, -15); }
std::string brotli(std::string_view d) {
  std::string out(BrotliEncoderMaxCompressedSize(d.size()) + 64, '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, d.size(),
                                    reinterpret_cast<const std::uint8_t*>(d.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// ---- the head ----

TEST(PreviewResponseHead, CookieLocationAndSetCookie) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n";
  EXPECT_EQ(rewrite_response_head(head, true, "T", false, std::nullopt, std::nullopt),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: pv=T; Path=/; HttpOnly; SameSite=Lax\r\n\r\n");
  EXPECT_EQ(rewrite_response_head(head, true, "T", true, std::nullopt, std::nullopt),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: pv=T; Path=/; HttpOnly; SameSite=Lax; "
            "Secure\r\n\r\n");
  // A head that does not end with CR LF gets no cookie.
  EXPECT_EQ(rewrite_response_head("HTTP/1.1 200 OK\nX-A: 1\n\n", true, "T", false, std::nullopt,
                                  std::nullopt),
            "HTTP/1.1 200 OK\nX-A: 1\n\n");
  EXPECT_EQ(rewrite_response_head(head, false, "T", false, std::nullopt, std::nullopt), head);

  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: http://localhost:3000/x\r\nSet-Cookie: s=1; Secure; "
      "SameSite=None; Domain=localhost\r\n\r\n";
  EXPECT_EQ(rewrite_response_head(redirect, false, "T", false, std::nullopt,
                                  std::string("https://p.example")),
            "HTTP/1.1 302 Found\r\nLocation: https://p.example/x\r\nSet-Cookie: s=1; "
            "SameSite=Lax\r\n\r\n");
  EXPECT_EQ(rewrite_response_head(redirect, false, "T", true, std::nullopt, std::nullopt),
            "HTTP/1.1 302 Found\r\nLocation: http://localhost:3000/x\r\nSet-Cookie: s=1; Secure; "
            "SameSite=None\r\n\r\n");
}

TEST(PreviewResponseHead, BodyRewritePlan) {
  const OriginPair pair{"localhost", "https://p.example"};
  auto head = [](int status, const std::string& type, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\n" + extra +
           "\r\n";
  };
  for (int status : {204, 302, 304, 101, 103, 199, 300, 399, 600})
    EXPECT_FALSE(body_rewrite_plan(head(status, "text/html"), pair, false)) << status;
  for (int status : {200, 201, 299, 404, 500, 599})
    EXPECT_EQ(body_rewrite_plan(head(status, "text/html"), pair, false),
              (BodyRewritePlan{"", pair, false}))
        << status;
  EXPECT_FALSE(body_rewrite_plan(head(200, "text/html", "Content-Encoding: compress\r\n"), pair, true));
  EXPECT_EQ(body_rewrite_plan(head(200, "text/html", "Content-Encoding:  GZip \r\n"), pair, false),
            (BodyRewritePlan{"gzip", pair, false}));
  for (const char* type : {"text/css", "application/javascript", "application/json",
                           "text/ecmascript", "TEXT/HTML; charset=utf-8", "application/ld+json"}) {
    EXPECT_EQ(body_rewrite_plan(head(200, type), pair, false), (BodyRewritePlan{"", pair, false}))
        << type;
  }
  // Learning looks at pages and style sheets only.
  EXPECT_EQ(body_rewrite_plan(head(200, "text/html"), std::nullopt, true),
            (BodyRewritePlan{"", std::nullopt, true}));
  EXPECT_EQ(body_rewrite_plan(head(200, "text/css"), std::nullopt, true),
            (BodyRewritePlan{"", std::nullopt, true}));
  for (const char* type : {"application/javascript", "application/json", "text/plain", "image/png"})
    EXPECT_FALSE(body_rewrite_plan(head(200, type), std::nullopt, true)) << type;
  EXPECT_FALSE(body_rewrite_plan(head(200, "text/html"), std::nullopt, false));
  EXPECT_FALSE(body_rewrite_plan(head(200, "text/plain"), pair, false));
  EXPECT_FALSE(body_rewrite_plan("HTTP/1.1 200 OK\r\n\r\n", pair, false));
}

// ---- holding a body ----

class HeldBody : public testing::Test {
 protected:
  ResponseBody read(const std::string& head, std::string received,
                    const std::function<void(int)>& peer = {}) {
    auto ex = loop_.strand();
    auto [upstream, theirs] = loop_.tcp_pair(ex);
    std::thread writer;
    if (peer) writer = std::thread([&, fd = theirs.get()] { peer(fd); });
    ResponseBody out =
        loop_.run_on(ex, read_response_body(head, std::move(received), upstream));
    theirs.reset();  // lets a writer still writing end
    if (writer.joinable()) writer.join();
    return out;
  }
  test::PreviewLoop loop_;
};

TEST_F(HeldBody, TooLongOrUnframedIsPartialAtOnce) {
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n", "abc"),
            (ResponseBody{false, "abc"}));
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\n\r\n", "abc"), (ResponseBody{false, "abc"}));
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "abc"), (ResponseBody{false, "abc"}));
}

TEST_F(HeldBody, LengthAndChunkedBodiesComplete) {
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "hello, surplus"),
            (ResponseBody{true, "hello"}));
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n", std::string(2097152, 'x')),
            (ResponseBody{true, std::string(2097152, 'x')}));
  // Complete at the last chunk, without waiting for trailers (the peer says
  // nothing more and stays open).
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
                 "5;ext=1\r\nhello\r\n+3\r\nabc\r\n0\r\n"),
            (ResponseBody{true, "helloabc"}));
  // One byte at a time.
  const std::string chunked = "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n";
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "",
                 [&](int fd) {
                   // The holder may be done (and gone) before the last bytes.
                   for (char c : chunked)
                     if (!write_all(fd, &c, 1)) return;
                 }),
            (ResponseBody{true, "wikipedia"}));
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "a",
                 [&](int fd) {
                   for (char c : std::string("bcdef")) ASSERT_TRUE(write_all(fd, &c, 1));
                 }),
            (ResponseBody{true, "abcdef"}));
}

TEST_F(HeldBody, ChunkedBeyondTheLimitOrCutShortIsPartialRaw) {
  // A chunk announced larger than the limit.
  const std::string big = "200001\r\nxyz";
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", big),
            (ResponseBody{false, big}));
  // Chunks that together pass the limit, streamed.
  const std::string piece = "10000\r\n" + std::string(0x10000, 'p') + "\r\n";
  ResponseBody r = read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", [&](int fd) {
    for (int i = 0; i < 40; ++i)
      if (!write_all(fd, piece.data(), piece.size())) return;
  });
  EXPECT_FALSE(r.complete);
  EXPECT_GT(r.bytes.size(), 2097152u - piece.size());
  EXPECT_TRUE(r.bytes.starts_with(piece)) << "raw bytes, still chunked";
  // The stream ends before the body does.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abc",
                 [](int fd) { ::shutdown(fd, SHUT_WR); }),
            (ResponseBody{false, "abc"}));
}

// ---- the rewritten body ----

struct Rewritten {
  std::string head;
  std::string body;
};
Rewritten split(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return {answer.substr(0, end + 4), answer.substr(end + 4)};
}

class RewriteBody : public testing::Test {
 protected:
  std::string rewrite(const BodyRewritePlan& plan, std::string_view body, bool https = false,
                      std::optional<std::string> origin = std::string("https://p.example"),
                      std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n") {
    return rewrite_response_body(plan, body, head, origin, https, state_, token_);
  }
  PreviewState state_;
  std::string token_ = state_.issue_grant(std::nullopt);
};

TEST_F(RewriteBody, DecodesEveryEncodingAndKeepsWhatCannotBeDecoded) {
  const std::string page = "<a href=\"http://localhost:3000/x\">x</a>";
  const OriginPair pair{"localhost", "https://p.example"};
  const std::string want = "<a href=\"https://p.example/x\">x</a>";
  for (auto [encoding, coded] : std::vector<std::pair<std::string, std::string>>{
           {"", page}, {"identity", page}, {"gzip", gzip(page)}, {"x-gzip", gzip(page)},
           {"deflate", zlib(page)}, {"deflate", raw_deflate(page)}, {"br", brotli(page)}}) {
    auto out = split(rewrite({encoding, pair, false}, coded, false, "https://p.example",
                             "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding + "\r\n\r\n"));
    EXPECT_EQ(out.body, want) << encoding;
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want.size()) +
                            "\r\nConnection: close\r\n\r\n")
        << encoding;
  }
  // Damaged data go out as held, encoding kept, with their own length.
  std::string damaged = gzip(page);
  damaged[damaged.size() / 2] ^= 0x55;
  for (auto [encoding, coded] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", damaged}, {"gzip", gzip(page).substr(0, 10)}, {"deflate", "not deflate"},
           {"br", brotli(page).substr(0, 5)}, {"br", "\xff\xff\xff"}}) {
    auto out = split(rewrite({encoding, pair, false}, coded, false, "https://p.example",
                             "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding + "\r\n\r\n"));
    EXPECT_EQ(out.body, coded) << encoding;
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding +
                            "\r\nContent-Length: " + std::to_string(coded.size()) +
                            "\r\nConnection: close\r\n\r\n")
        << encoding;
  }
}

TEST_F(RewriteBody, APageDecodingPastTheLimitGoesOutCompressed) {
  const std::string huge = gzip(std::string(kMaxHeldBody + 1, 'a'));
  auto out = split(rewrite({"gzip", OriginPair{"localhost", "https://p.example"}, false}, huge,
                           false, "https://p.example",
                           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
                           "chunked\r\n\r\n"));
  EXPECT_EQ(out.body, huge);
  EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(huge.size()) + "\r\nConnection: close\r\n\r\n");
  // Exactly the limit decodes.
  const std::string edge = gzip(std::string(kMaxHeldBody, 'a'));
  EXPECT_EQ(split(rewrite({"gzip", std::nullopt, false}, edge)).body.size(), kMaxHeldBody);
}

TEST_F(RewriteBody, LearnsTheDevelopmentHostFromTheFirstPage) {
  const std::string page =
      "<a href=\"http://localhost:3000/a\"></a><a href=\"http://localhost:3000/b\"></a>"
      "<script src=\"http://localhost:3000/c.js\"></script><a href=\"http://example.com/\"></a>";
  auto out = split(rewrite({"", std::nullopt, true}, page));
  EXPECT_EQ(state_.valid_grant(token_)->learned_host, "localhost");
  EXPECT_EQ(out.body,
            "<a href=\"https://p.example/a\"></a><a href=\"https://p.example/b\"></a>"
            "<script src=\"https://p.example/c.js\"></script><a href=\"http://example.com/\"></a>");

  // Two links are not enough: nothing learned, the page decoded but as it was.
  PreviewState other;
  const std::string t2 = other.issue_grant(std::nullopt);
  const std::string two = "<a href=\"http://localhost:3000/a\"></a><a href=\"http://localhost:3000/b\"></a>";
  auto kept = split(rewrite_response_body({"gzip", std::nullopt, true}, gzip(two),
                                          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
                                          std::string("https://p.example"), false, other, t2));
  EXPECT_EQ(kept.body, two);
  EXPECT_EQ(kept.head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(two.size()) +
                           "\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(other.valid_grant(t2)->learned_host);
}

// A 2 MB page with 20,000 links, built next to the page the rewriting must
// give: plain and escaped-slash links, names that only begin with the host,
// and text in several scripts around them. A rewrite whose cost grows with
// the square of the page takes many seconds here; a linear one a few
// milliseconds (a hundred under the sanitizers).
TEST_F(RewriteBody, LargePageIsRewrittenWholeInLinearTime) {
  std::string page = "<!doctype html><title>Dev</title>\n";
  std::string want = page;
  const std::string filler = "<p>caf\u00e9 \u2192 \u0436\u0443\u043a \u4e2d\u6587.</p>\n";
  std::size_t links = 0;
  for (std::size_t i = 0; links < 20000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        page += "<a href=\"http://localhost:5173/page/" + n + "\">" + n + "</a>\n";
        want += "<a href=\"https://p.example/page/" + n + "\">" + n + "</a>\n";
        break;
      case 1:
        page += "<script>u=\"http:\\/\\/LocalHost:5173\\/api\\/" + n + "\";</script>\n";
        want += "<script>u=\"https:\\/\\/p.example\\/api\\/" + n + "\";</script>\n";
        break;
      case 2:
        page += "<img src=\"//localhost/i/" + n + ".png\"><a href=\"//localhost.evil/" + n + "\">\n";
        want += "<img src=\"https://p.example/i/" + n + ".png\"><a href=\"//localhost.evil/" + n + "\">\n";
        break;
      default:
        page += "<a href=\"https://localhost_x/" + n + "\">\u00e9</a>\n";
        want += "<a href=\"https://localhost_x/" + n + "\">\u00e9</a>\n";
        break;
    }
    links += i % 4 == 2 ? 2 : 1;
    while (page.size() < links * 100) {
      page += filler;
      want += filler;
    }
  }
  // Still small enough for the proxy to hold and rewrite.
  ASSERT_GE(page.size(), 2'000'000u);
  ASSERT_LE(page.size(), kMaxHeldBody);

  const auto t0 = std::chrono::steady_clock::now();
  const auto out = split(rewrite({"", OriginPair{"localhost", "https://p.example"}, false}, page));
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto differ = std::mismatch(out.body.begin(), out.body.end(), want.begin(), want.end());
  EXPECT_TRUE(out.body == want) << "the rewritten page differs at byte "
                                << differ.first - out.body.begin() << ": "
                                << out.body.substr(differ.first - out.body.begin(), 80);
  EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(want.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(PreviewResponseLearning, WhatCounts) {
  // Over http only local hosts count; over https plain http links to any
  // host count and https links only for local hosts.
  const std::string mixed =
      "http://a.example/ http://a.example/ http://a.example/ https://b.example/ https://b.example/ "
      "https://dev.local/ http://localhost:1/";
  EXPECT_EQ(learn_dev_host(mixed, false), std::nullopt) << "only 2 local links count";
  EXPECT_EQ(learn_dev_host(mixed, true), "a.example") << "3 of 5 counted";
  // Ties go to the host named first; the winner needs half of the count.
  EXPECT_EQ(learn_dev_host("http://b.local http://a.local http://a.local http://b.local", false),
            "b.local");
  EXPECT_EQ(learn_dev_host("http://a.local http://b.local http://c.local http://d.local", false),
            std::nullopt);
  EXPECT_EQ(learn_dev_host("HTTP://LOCALHOST:1 http://localhost http://Localhost.:2", false),
            "localhost");
  EXPECT_EQ(learn_dev_host("", true), std::nullopt);
}

TEST_F(RewriteBody, EscapedSlashesLookalikesAndAGrantThatWentAway) {
  const OriginPair pair{"localhost", "https://p.example/"};
  auto json = split(rewrite({"", pair, false}, R"({"u":"http:\/\/localhost:3000\/a","v":"//localhost.evil/"})",
                            false, "https://p.example/"));
  EXPECT_EQ(json.body, R"({"u":"https:\/\/p.example\/a","v":"//localhost.evil/"})");
  EXPECT_EQ(split(rewrite({"", pair, false}, "http://localhost.evil http://localhost-x")).body,
            "http://localhost.evil http://localhost-x");
  // Without a public origin the text stays as it is.
  EXPECT_EQ(split(rewrite({"", pair, false}, "http://localhost/", false, std::nullopt)).body,
            "http://localhost/");

  // The grant left the table: nothing is stored, the answer is rewritten.
  PreviewState empty;
  const std::string page = "http://localhost/1 http://localhost/2 http://localhost/3";
  auto out = split(rewrite_response_body({"", std::nullopt, true}, page,
                                         "HTTP/1.1 200 OK\r\n\r\n", std::string("http://phone"),
                                         false, empty, "gone"));
  EXPECT_EQ(out.body, "http://phone/1 http://phone/2 http://phone/3");
  EXPECT_EQ(empty.grant_count(), 0u);
}

// ---- passing a body on ----

class Forward : public testing::Test {
 protected:
  struct Result {
    ForwardOutcome outcome;
    std::string client_got;
  };
  Result forward(BodyFraming framing, std::string received, std::string upstream_sends,
                 bool upstream_closes) {
    auto ex = loop_.strand();
    auto [client, client_peer] = loop_.tcp_pair(ex);
    auto [upstream, upstream_peer] = loop_.tcp_pair(ex);
    std::thread feeder([&, fd = upstream_peer.get()] {
      EXPECT_TRUE(write_all(fd, upstream_sends.data(), upstream_sends.size()));
      if (upstream_closes) ::shutdown(fd, SHUT_WR);
    });
    const ForwardOutcome outcome =
        loop_.run_on(ex, forward_response_body(client, upstream, std::move(received), framing));
    feeder.join();
    boost::system::error_code ignored;
    client.close(ignored);
    return {outcome, test::read_to_end(client_peer.get())};
  }
  test::PreviewLoop loop_;
};

TEST_F(Forward, LengthFraming) {
  auto surplus = forward({Kind::kLength, 5}, "1234567", "", false);
  EXPECT_EQ(surplus.outcome, ForwardOutcome::kNotReusable);
  EXPECT_EQ(surplus.client_got, "12345");
  auto exact = forward({Kind::kLength, 5}, "12345", "", false);
  EXPECT_EQ(exact.outcome, ForwardOutcome::kReusable);
  EXPECT_EQ(exact.client_got, "12345");
  auto read_more = forward({Kind::kLength, 5}, "12", "345", false);
  EXPECT_EQ(read_more.outcome, ForwardOutcome::kReusable);
  EXPECT_EQ(read_more.client_got, "12345");
  auto read_surplus = forward({Kind::kLength, 5}, "12", "34567", false);
  EXPECT_EQ(read_surplus.outcome, ForwardOutcome::kNotReusable);
  EXPECT_EQ(read_surplus.client_got, "12345");
  auto early_end = forward({Kind::kLength, 5}, "123", "", true);
  EXPECT_EQ(early_end.outcome, ForwardOutcome::kFailed);
  EXPECT_EQ(early_end.client_got, "123");
}

TEST_F(Forward, ChunkedFramingFollowsTheCodingToItsEnd) {
  const std::string body = "4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\nTrailer: 1\r\nOther: 2\r\n\r\n";
  auto whole = forward({Kind::kChunked}, body, "", false);
  EXPECT_EQ(whole.outcome, ForwardOutcome::kReusable);
  EXPECT_EQ(whole.client_got, body);
  auto read = forward({Kind::kChunked}, body.substr(0, 7), body.substr(7), false);
  EXPECT_EQ(read.outcome, ForwardOutcome::kReusable);
  EXPECT_EQ(read.client_got, body);
  auto after = forward({Kind::kChunked}, body + "HTTP/1.1 200", "", false);
  EXPECT_EQ(after.outcome, ForwardOutcome::kNotReusable);
  EXPECT_EQ(after.client_got, body);
  auto long_line = forward({Kind::kChunked}, std::string(8193, '0') + "\r\n", "", false);
  EXPECT_EQ(long_line.outcome, ForwardOutcome::kFailed);
  auto bad_size = forward({Kind::kChunked}, "zz\r\n", "", false);
  EXPECT_EQ(bad_size.outcome, ForwardOutcome::kFailed);
  auto cut = forward({Kind::kChunked}, "4\r\nwi", "", true);
  EXPECT_EQ(cut.outcome, ForwardOutcome::kFailed);
}

TEST_F(Forward, UntilCloseAndNone) {
  auto all = forward({Kind::kUntilClose}, "abc", "defgh", true);
  EXPECT_EQ(all.outcome, ForwardOutcome::kNotReusable);
  EXPECT_EQ(all.client_got, "abcdefgh");
  auto none_extra = forward({Kind::kNone}, "x", "", false);
  EXPECT_EQ(none_extra.outcome, ForwardOutcome::kNotReusable);
  EXPECT_EQ(none_extra.client_got, "");
  auto none = forward({Kind::kNone}, "", "", false);
  EXPECT_EQ(none.outcome, ForwardOutcome::kReusable);
}

TEST(PreviewChunkScanner, SizeLinesAndTrailers) {
  struct Case {
    std::string bytes;
    ChunkedEndScanner::State state;
    std::size_t used;
  };
  using S = ChunkedEndScanner::State;
  const std::vector<Case> cases = {
      {"0\r\n\r\n", S::kDone, 5},
      {"0\n\n", S::kDone, 3},
      {"+A \r\n0123456789\r\n0\r\n\r\nrest", S::kDone, 22},
      {"0\r\nX: y\r\n   \r\nrest", S::kDone, 14},
      {"+\r\n", S::kFailed, 3},
      {"\r\n", S::kFailed, 2},
      {"1g\r\n", S::kFailed, 4},
      {"11111111111111111\r\n", S::kFailed, 19},  // more than 64 bits
      {"5\r\nab", S::kMore, 5},
      {std::string(8192, '0') + "1\r\n", S::kFailed, 8193},
      {std::string(8192, '0') + "\r\n\r\n", S::kDone, 8196},
  };
  for (const auto& c : cases) {
    ChunkedEndScanner s;
    const std::size_t used = s.feed(c.bytes);
    EXPECT_EQ(s.state(), c.state) << c.bytes.substr(0, 40);
    if (c.state != S::kFailed) {
      EXPECT_EQ(used, c.used) << c.bytes.substr(0, 40);
    }
  }
  // Fed one byte at a time, the same end is found.
  ChunkedEndScanner s;
  const std::string body = "3\r\nabc\r\n0\r\nT: 1\r\n\r\n";
  std::size_t used = 0;
  for (char c : body) used += s.feed(std::string_view(&c, 1));
  EXPECT_EQ(s.state(), ChunkedEndScanner::State::kDone);
  EXPECT_EQ(used, body.size());
}

}  // namespace
}  // namespace quarlo
