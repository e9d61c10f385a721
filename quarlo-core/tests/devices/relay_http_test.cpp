// Replaying an http_req against a loopback listener: what arrives there
// (method, body, headers in order), how the answer comes back (buffered,
// streamed), and the failures (nothing listening, no head in time, a header
// that would split the request, redirects, a body that breaks off).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "auth/peer.h"
#include "devices/relay_exec.h"
#include "devices/relay_exec_internal.h"
#include "lib/encoding.h"
#include "support/daemon_process.h"
#include "support/relay_harness.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::http_req_text;
using test::RelayHarness;
using test::ScriptedHttpServer;
using test::ScriptedRequest;

const ExecutorPeer kPeer{"203.0.113.9", false};
constexpr const char* kBadGatewayBody =
    R"({"error":"bad_gateway","message":"Your computer could not answer this request. Try again."})";
constexpr const char* kFailedLine = "relay: loopback request failed: ";

ScriptedHttpServer ok_server() {
  return ScriptedHttpServer([](const ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(200, {{"Content-Type", "text/plain"}}, "ok"));
  });
}

TEST(RelayReplay, MethodsBodiesAndHeadersArriveAsSent) {
  ScriptedHttpServer server = ok_server();
  RelayHarness h({.peer = kPeer, .port = server.port()});
  struct Case {
    const char* sent;
    const char* arrives;
  };
  int n = 0;
  for (const Case& c : std::initializer_list<Case>{{"delete", "DELETE"},
                                                   {"Patch", "PATCH"},
                                                   {"options", "OPTIONS"},
                                                   {"head", "HEAD"},
                                                   {"PUT", "PUT"},
                                                   {"TRACE", "GET"},
                                                   {"foo", "GET"},
                                                   {"get", "GET"}}) {
    h.execute(http_req_text("m" + std::to_string(n), c.sent, "/m"));
    EXPECT_EQ(h.next_json()["status"], 200) << c.sent;
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(++n));
    EXPECT_EQ(server.requests().back().method, c.arrives) << c.sent;
  }

  // A text body as its UTF-8 bytes, with GET too; Base64 strictly.
  h.execute(http_req_text("t", "GET", "/t", std::nullopt, "caf\xc3\xa9 \xe2\x9c\x93"));
  EXPECT_EQ(h.next_json()["status"], 200);
  EXPECT_EQ(server.requests().back().body, "caf\xc3\xa9 \xe2\x9c\x93");
  h.execute(R"({"type":"http_req","reqId":"b","method":"POST","url":"/b","body":"e30=","isBase64":true})");
  EXPECT_EQ(h.next_json()["status"], 200);
  EXPECT_EQ(server.requests().back().body, "{}");
  const auto before = server.requests().size();
  h.execute(R"({"type":"http_req","reqId":"c","method":"POST","url":"/b","body":"e30","isBase64":true})");
  EXPECT_EQ(h.next(),
            R"({"type":"http_res","reqId":"c","status":400,"headers":{"content-type":"application/json"},"body":"{\"error\":\"body is not base64\"}","isBase64":false})");
  EXPECT_EQ(server.requests().size(), before) << "nothing was sent";

  // The rewritten header list, in order, and the query.
  h.execute(http_req_text("h", "GET", "/h?q=1",
                          *json::parse_strict_ordered(
                              R"({"Z-Last":"1","Authorization":"Bearer t","x-quarlo-peer":"forged",)"
                              R"("A-First":"2","x-forwarded-for":"1.2.3.4"})")));
  EXPECT_EQ(h.next_json()["status"], 200);
  const ScriptedRequest got = server.requests().back();
  EXPECT_EQ(got.target, "/h?q=1");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : got.headers) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "host" && lower != "connection" && lower != "content-length") ours.emplace_back(lower, value);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"z-last", "1"},
                      {"authorization", "Bearer t"},
                      {"a-first", "2"},
                      {"x-quarlo-peer", relay_marker() + " 203.0.113.9"},
                      {"x-quarlo-channel", "e2e"}}));
  EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(RelayReplay, BufferedAnswers) {
  struct Case {
    std::string raw;       // the listener's whole answer
    std::string headers;   // the frame's headers as JSON
    std::string body;      // the frame's body
    bool base64;
  };
  const std::string octets = "ABC";
  // Every byte value, long enough to arrive in many reads.
  std::string all_bytes(300'000, '\0');
  for (std::size_t k = 0; k < all_bytes.size(); ++k) all_bytes[k] = static_cast<char>(k * 7 + k / 256);
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-A: 1\r\nx-a: 2\r\n"
       "Keep-Alive: timeout=5\r\nConnection: close\r\nX-Bad: caf\xc3\xa9\r\nX-Tab: a\tb\r\n"
       "Content-Length: 2\r\n\r\nok",
       R"({"content-length":"2","set-cookie":["a=1","b=2"],"x-a":"1, 2","x-tab":"a\tb"})", "ok",
       false},
      {test::http_answer(200, {{"Content-Type", "Application/Octet-Stream"}}, octets),
       R"({"content-length":"3","content-type":"Application/Octet-Stream"})", "QUJD", true},
      {test::http_answer(200, {{"Content-Type", "application/octet-stream; q=1"}}, "caf\xc3\xa9"),
       R"({"content-length":"5","content-type":"application/octet-stream; q=1"})", "caf\xc3\xa9",
       false},
      {test::http_answer(200, {{"Content-Type", "text/html"}}, "\xff\xfe"),
       R"({"content-length":"2","content-type":"text/html"})", "//4=", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "{}", "abc",
       false},
      {test::http_answer(200, {{"Content-Type", "application/octet-stream"}}, all_bytes),
       R"({"content-length":"300000","content-type":"application/octet-stream"})",
       base64_encode(all_bytes), true},
      {test::http_answer(200, {{"Content-Type", "text/plain"}}, "caf\xc3\xa9"),
       R"({"content-length":"5","content-type":"text/plain"})", "caf\xc3\xa9", false},
  };
  std::size_t i = 0;
  ScriptedHttpServer server([&](const ScriptedRequest& r, int fd) {
    test::write_all(fd, cases[std::stoul(r.target.substr(1))].raw);
  });
  RelayHarness h({.port = server.port()});
  for (; i < cases.size(); ++i) {
    h.execute(http_req_text("r", "GET", "/" + std::to_string(i)));
    auto answer = h.next_json();
    EXPECT_EQ(json::dump(answer["headers"]), cases[i].headers) << i;
    EXPECT_EQ(answer["body"], cases[i].body) << i;
    EXPECT_EQ(answer["isBase64"], cases[i].base64) << i;
  }
}

// One chunk of 100,000 bytes: the data arrives as one piece.
std::string chunked_answer(const std::string& body, bool finish) {
  std::string out =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\nx-b: 1\r\nA: z\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  out += size + body + "\r\n";
  if (finish) out += "0\r\n\r\n";
  return out;
}

TEST(RelayReplay, StreamedAnswers) {
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ScriptedHttpServer server([&](const ScriptedRequest& r, int fd) {
    if (r.target == "/whole") {
      test::write_all(fd, chunked_answer(body, true));
    } else if (r.target == "/cut") {
      test::write_all(fd, chunked_answer(body.substr(0, 10), false) + "20\r\nonly-part");
    } else if (r.target == "/held") {
      test::write_all(fd, chunked_answer("first", false));
      server.hold(fd);
    }
  });
  RelayHarness h({.peer = kPeer, .port = server.port()});

  h.execute(http_req_text("d", "GET", "/whole", std::nullopt, std::nullopt, true));
  EXPECT_EQ(h.next(),
            R"({"type":"http_res_start","reqId":"d","status":200,"headers":{"a":["z"],"x-b":["2","1"]}})");
  auto c0 = h.next_json();
  auto c1 = h.next_json();
  EXPECT_EQ(c0["seq"], 0);
  EXPECT_EQ(c1["seq"], 1);
  auto p0 = base64_decode(c0["b64"].get<std::string>());
  auto p1 = base64_decode(c1["b64"].get<std::string>());
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(p0->size(), 65536u);
  EXPECT_EQ(p1->size(), 34464u);
  EXPECT_EQ(to_string(*p0) + to_string(*p1), body);
  EXPECT_EQ(h.next(), R"({"type":"http_res_end","reqId":"d"})");

  h.execute(http_req_text("c", "GET", "/cut", std::nullopt, std::nullopt, true));
  EXPECT_EQ(h.next_json()["type"], "http_res_start");
  std::string got;
  for (;;) {
    auto f = h.next_json();
    if (f["type"] != "http_res_chunk") {
      EXPECT_EQ(json::dump(f), R"({"error":"upstream_error","reqId":"c","type":"http_res_end"})");
      break;
    }
    got += to_string(*base64_decode(f["b64"].get<std::string>()));
  }
  EXPECT_EQ(got, body.substr(0, 10) + "only-part");

  // Cancelled after the head: the chunks stop and no end follows.
  h.execute(http_req_text("x", "GET", "/held", std::nullopt, std::nullopt, true));
  EXPECT_EQ(h.next_json()["type"], "http_res_start");
  EXPECT_EQ(h.next_json()["b64"], "Zmlyc3Q=");
  h.execute(R"({"type":"http_cancel","reqId":"x"})");
  ASSERT_TRUE(test::wait_until([&] { return h.counts().permits_free == kRequestPermits; }));
  server.release();
  EXPECT_EQ(h.queued(), std::nullopt);
}

// Every chunk of a chunked body is cut into pieces of its own, even when the
// listener sends many at once and they are read together; a body framed by
// its length or by the close arrives whole in pieces of at most 64 KiB.
TEST(RelayReplay, StreamedPiecesFollowTheBodysChunks) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;  // empty: the body has no chunks
    std::size_t plain_size;           // the body's size when it has none
    bool length_known;
    std::vector<std::size_t> pieces;  // checked when the body has chunks
  };
  const std::vector<std::size_t> small(300, 100);
  const std::vector<Case> cases = {
      {"larger and smaller than a piece", {70000, 1, 65536, 200000, 3}, 0, false,
       {65536, 4464, 1, 65536, 65536, 65536, 65536, 3392, 3}},
      {"many small ones", small, 0, false, small},
      {"exactly one piece, then one byte", {65536, 1}, 0, false, {65536, 1}},
      {"by length", {}, 200000, true, {}},
      {"up to the close", {}, 150001, false, {}},
  };
  auto body_of = [](std::size_t size, std::size_t salt) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 31 + salt) % 251);
    return b;
  };
  std::vector<std::string> bodies;
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    std::string body;
    std::string raw = "HTTP/1.1 200 OK\r\n";
    if (!c.chunks.empty()) {
      raw += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t k = 0; k < c.chunks.size(); ++k) {
        const std::string part = body_of(c.chunks[k], k);
        char size[40];
        // An extension on every other chunk changes nothing.
        std::snprintf(size, sizeof size, k % 2 ? "%zx;n=v\r\n" : "%zx\r\n", part.size());
        raw += size + part + "\r\n";
        body += part;
      }
      raw += "0\r\nX-Trailer: skipped\r\n\r\n";
    } else {
      body = body_of(c.plain_size, 7);
      raw += c.length_known ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                            : std::string("Connection: close\r\n\r\n");
      raw += body;
    }
    bodies.push_back(std::move(body));
    answers.push_back(std::move(raw));
  }
  ScriptedHttpServer server([&](const ScriptedRequest& r, int fd) {
    test::write_all(fd, answers[std::stoul(r.target.substr(1))]);
  });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string number = std::to_string(i);
    const std::string id = std::string("s").append(number);
    h.execute(http_req_text(id, "GET", std::string("/").append(number), std::nullopt, std::nullopt,
                            true));
    EXPECT_EQ(h.next_json()["type"], "http_res_start");
    std::string got;
    std::vector<std::size_t> sizes;
    for (;;) {
      auto f = h.next_json();
      if (f["type"] != "http_res_chunk") {
        EXPECT_EQ(json::dump(f), R"({"reqId":")" + id + R"(","type":"http_res_end"})");
        break;
      }
      EXPECT_EQ(f["seq"], sizes.size());
      auto piece = base64_decode(f["b64"].get<std::string>());
      ASSERT_TRUE(piece);
      sizes.push_back(piece->size());
      got += to_string(*piece);
    }
    EXPECT_TRUE(got == bodies[i]) << got.size() << " bytes of " << bodies[i].size();
    if (!cases[i].chunks.empty()) {
      EXPECT_EQ(sizes, cases[i].pieces);
    } else {
      for (std::size_t s : sizes) {
        EXPECT_GT(s, 0u);
        EXPECT_LE(s, kChunkBytes);
      }
    }
  }
}

TEST(RelayReplay, FailuresAnswerBadGatewayWithOneLine) {
  ScriptedHttpServer server([&](const ScriptedRequest& r, int fd) {
    if (r.target == "/stall") {
      server.hold(fd);
    } else if (r.target == "/cut") {
      test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    } else if (r.target == "/away") {
      test::write_all(fd, test::http_answer(302, {{"Location", "http://example.test/x"}}, ""));
    } else if (r.target == "/port") {
      test::write_all(fd, test::http_answer(307, {{"Location", "http://127.0.0.1:1/x"}}, ""));
    } else if (r.target == "/admin-hop") {
      test::write_all(fd, test::http_answer(302, {{"Location", "/admin/status"}}, ""));
    } else if (r.target == "/ctl") {
      // A control character in a field: the answer does not parse at all.
      test::write_all(fd, "HTTP/1.1 200 OK\r\nX-Bad: a\x01" "b\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target == "/loop") {
      test::write_all(fd, test::http_answer(302, {{"Location", "/loop"}}, ""));
    }
  });
  const std::uint16_t nothing = test::free_loopback_port();
  RelayHttpClient quick;
  quick.head_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::uint16_t port;
    std::string frame;
    const char* line;  // what follows kFailedLine, or nullptr for any text
  };
  const auto port = server.port();
  const std::vector<Case> cases = {
      {nothing, http_req_text("a", "GET", "/x"), nullptr},
      {port, http_req_text("b", "GET", "/stall", std::nullopt, std::nullopt, true),
       "timed out waiting for the response headers"},
      {port, http_req_text("c", "GET", "/x", *json::parse_strict_ordered(R"({"x-v":"a\u0001b"})")),
       "invalid HTTP header value for `x-v`"},
      {port, http_req_text("d", "GET", "/x", *json::parse_strict_ordered(R"({"x-v":"a\r\nx: y"})")),
       "invalid HTTP header value for `x-v`"},
      {port, http_req_text("e", "GET", "/x", *json::parse_strict_ordered(R"({"bad name":"v"})")),
       "invalid HTTP header name"},
      {port, http_req_text("f", "GET", "/away"),
       "redirect error: a redirect off this computer's own listener"},
      {port, http_req_text("g", "GET", "/port"),
       "redirect error: a redirect off this computer's own listener"},
      {port, http_req_text("h", "GET", "/admin-hop"),
       "redirect error: a redirect to a refused target (admin API is loopback-only)"},
      {port, http_req_text("i", "GET", "/loop"), "redirect error: too many redirects"},
      {port, http_req_text("j", "GET", "/cut"), nullptr},
      {port, http_req_text("k", "GET", "/ctl"), nullptr},
  };
  for (const auto& c : cases) {
    RelayHarness h({.peer = kPeer, .port = c.port, .client = quick});
    testing::internal::CaptureStderr();
    h.execute(c.frame);
    auto answer = h.next_json();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer["type"], "http_res") << c.frame;
    EXPECT_EQ(answer["status"], 502) << c.frame;
    EXPECT_EQ(answer["body"], kBadGatewayBody) << c.frame;
    EXPECT_EQ(json::dump(answer["headers"]), R"({"content-type":"application/json"})");
    ASSERT_TRUE(err.starts_with(kFailedLine)) << c.frame << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (c.line) {
      EXPECT_EQ(err, std::string(kFailedLine) + c.line + "\n") << c.frame;
    }
  }
  server.release();
}

TEST(RelayReplay, RedirectsOnTheSameListenerAreFollowedWithTheSameHeaders) {
  ScriptedHttpServer server([](const ScriptedRequest& r, int fd) {
    if (r.target == "/start")
      test::write_all(fd, test::http_answer(302, {{"Location", "/a/../next?x=1"}}, ""));
    else if (r.target == "/post")
      test::write_all(fd, test::http_answer(303, {{"Location", "/next"}}, ""));
    else if (r.target == "/keep")
      test::write_all(fd, test::http_answer(307, {{"Location", "next"}}, ""));
    else
      test::write_all(fd, test::http_answer(200, {}, r.method + " " + r.target + " " + r.body));
  });
  const json::OrderedJson phone = *json::parse_strict_ordered(R"({"authorization":"Bearer t"})");
  RelayHarness h({.port = server.port()});
  h.execute(http_req_text("a", "GET", "/start", phone));
  EXPECT_EQ(h.next_json()["body"], "GET /next?x=1 ");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer t");
  EXPECT_EQ(server.requests().back().header("x-quarlo-channel"), "relay");
  h.execute(http_req_text("b", "POST", "/post", phone, "data"));
  EXPECT_EQ(h.next_json()["body"], "GET /next ");
  h.execute(http_req_text("c", "PUT", "/keep", phone, "data"));
  EXPECT_EQ(h.next_json()["body"], "PUT /next data");

  // The preview's client follows none.
  RelayHarness preview({.port = 1, .preview_port_source = [&] { return server.port(); }});
  preview.execute(R"({"type":"http_req","reqId":"p","method":"GET","url":"/start","surface":"preview"})");
  auto answer = preview.next_json();
  EXPECT_EQ(answer["status"], 302);
  EXPECT_EQ(answer["headers"]["location"], "/a/../next?x=1");
}

// A listener that answers every request on a connection until told to
// close: each answer's body names its connection and the request's turn on
// it ("2.1": the first request on the second connection). "/close" answers
// with "Connection: close"; "/drop" closes without saying so.
class KeepAliveServer {
 public:
  KeepAliveServer()
      : server_([this](const ScriptedRequest& first, int fd) { serve(first, fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  // The requests that opened a connection.
  std::vector<ScriptedRequest> openers() const { return server_.requests(); }

 private:
  void serve(ScriptedRequest r, int fd) {
    const int connection = ++connections_;
    for (int turn = 1;; ++turn) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain"}};
      if (r.target == "/close") headers.emplace_back("Connection", "close");
      const std::string body = std::to_string(connection) + "." + std::to_string(turn);
      const std::string answer = test::http_answer(200, headers, body);
      // A HEAD answer has the length but not the body.
      test::write_all(fd, r.method == "HEAD" ? answer.substr(0, answer.size() - body.size()) : answer);
      if (r.target == "/close" || r.target == "/drop" || r.header("connection") == "close") return;
      // The next request's head (requests on a kept connection carry no body).
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 60'000) != 1 || ::read(fd, &c, 1) != 1) return;
        head += c;
      }
      r = ScriptedRequest{};
      r.method = head.substr(0, head.find(' '));
      r.target = head.substr(r.method.size() + 1, head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    }
  }
  std::atomic<int> connections_{0};
  ScriptedHttpServer server_;
};

TEST(RelayReplay, BufferedRequestsReuseAKeptConnectionOnlyWhereThatIsSafe) {
  KeepAliveServer server;
  RelayHarness h({.peer = kPeer, .port = server.port()});
  struct Step {
    const char* method;
    const char* url;
    std::optional<std::string> body;
    const char* answer;  // connection.turn
  };
  const std::vector<Step> steps = {
      {"GET", "/a", std::nullopt, "1.1"},
      {"GET", "/b", std::nullopt, "1.2"},
      {"HEAD", "/h", std::nullopt, ""},
      {"GET", "/close", std::nullopt, "1.4"},
      {"GET", "/c", std::nullopt, "2.1"},     // the closed one is not used
      {"GET", "/drop", std::nullopt, "2.2"},
      {"GET", "/d", std::nullopt, "3.1"},     // nor the dropped one
      {"POST", "/e", "x", "4.1"},             // a body never goes on a kept connection
      {"GET", "/f", std::nullopt, "4.2"},     // the newest kept one
      {"OPTIONS", "/g", std::nullopt, "4.3"},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.url);
    h.execute(http_req_text("k" + std::to_string(n++), s.method, s.url, std::nullopt, s.body));
    auto answer = h.next_json();
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"], s.answer);
  }
  const auto openers = server.openers();
  ASSERT_EQ(openers.size(), 4u);
  EXPECT_EQ(openers[3].method, "POST");
  for (const auto& r : openers) EXPECT_EQ(r.header("connection"), std::nullopt) << r.target;

  // A streamed answer holds its own connection to the end.
  h.execute(http_req_text("s", "GET", "/s", std::nullopt, std::nullopt, true));
  std::string streamed;
  for (;;) {
    auto frame = h.next_json();
    if (frame["type"] == "http_res_chunk") streamed += to_string(*base64_decode(frame["b64"].get<std::string>()));
    if (frame["type"] != "http_res_start" && frame["type"] != "http_res_chunk") break;
  }
  EXPECT_EQ(streamed, "5.1");
  ASSERT_EQ(server.openers().size(), 5u);
  EXPECT_EQ(server.openers().back().header("connection"), "close");
}

TEST(RelayReplay, CollectResponseHeadersAndAnswerBody) {
  using relay_detail::answer_body;
  using relay_detail::collect_response_headers;
  EXPECT_EQ(collect_response_headers({{"B", "1"}, {"a", "x"}, {"TE", "t"}, {"Trailer", "t"},
                                      {"Upgrade", "u"}, {"Proxy-Connection", "p"}, {"b", "2"},
                                      {"c", "bad\x7f"}, {"d", "caf\xc3\xa9"}}),
            (std::map<std::string, std::vector<std::string>>{{"a", {"x"}}, {"b", {"1", "2"}}}));
  EXPECT_EQ(answer_body("APPLICATION/octet-stream", "abc"), (std::pair<std::string, bool>{"YWJj", true}));
  EXPECT_EQ(answer_body(" application/octet-stream", "abc"), (std::pair<std::string, bool>{"abc", false}));
  EXPECT_EQ(answer_body(std::nullopt, "\xc3"), (std::pair<std::string, bool>{"ww==", true}));
  EXPECT_EQ(relay_detail::replay_method("po\xc5\xbft"), "POST") << "Unicode upper-casing: long s";
  EXPECT_EQ(relay_detail::replay_method("dele\xcc\x81te"), "GET");
}

// The real 30-second wait for an answer head.
TEST(RelayReplaySlow, AStreamedRequestWaitsThirtySecondsForTheHead) {
  ScriptedHttpServer server([&](const ScriptedRequest&, int fd) { server.hold(fd); });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  testing::internal::CaptureStderr();
  h.execute(http_req_text("s", "GET", "/", std::nullopt, std::nullopt, true));
  auto answer = h.next(std::chrono::seconds(60));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            std::string(R"({"type":"http_res","reqId":"s","status":502,"headers":{"content-type":"application/json"},"body":)") +
                json::dump(json::Json(kBadGatewayBody)) + R"(,"isBase64":false})");
  EXPECT_EQ(err, std::string(kFailedLine) + "timed out waiting for the response headers\n");
  server.release();
}

}  // namespace
}  // namespace quarlo
