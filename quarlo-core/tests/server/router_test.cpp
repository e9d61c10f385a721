// Routing rules over requests in memory: exact matching on the path as
// sent, ":name" segments handed over decoded, the gate before every answer,
// 404 / 405 / HEAD, and the body reader's refusals of JSON routes.
#include "server/router.h"

#include <gtest/gtest.h>

#include <tuple>

#include "server/app_state.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});

struct Seen {
  std::string handler;
  std::string route_path;
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;
};

struct Shaped {
  std::string name;
  std::uint32_t count = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Shaped::name), json::field("count", &Shaped::count)};
  }
};

class RouterTest : public testing::Test {
 protected:
  RouterTest()
      : state_(std::make_shared<AppState>("tok", DeviceTable{})), router_(state_) {
    auto record = [this](std::string name) {
      return make_handler(name, [this, name](AppState&, Request& req) {
        seen_.push_back({name, req.route_path, req.params.items(), req.body});
        return HttpResponse::json(200, json::Json{{"handler", name}});
      });
    };
    using enum HttpMethod;
    using enum RouteAuth;
    router_.add("/sessions", kGet, kDevice, record("list"));
    router_.add("/sessions", kPost, kDevice, record("create"), json_body());
    router_.add("/sessions/seen", kPost, kDevice, record("seen"), json_body());
    router_.add("/sessions/:id", kDelete, kDevice, record("end"));
    router_.add("/sessions/:id", kPatch, kDevice, record("rename"),
                json_body(json_shape<Shaped>()));
    router_.add("/admin/devices/:id/role", kPost, kAdmin, record("role"));
    router_.add("/upload", kPost, kDevice, record("upload"), bytes_body(10));
    router_.add("/boom", kGet, kNone, make_handler("boom", [](AppState&, Request&) -> HttpResponse {
                  throw std::runtime_error("broken invariant");
                }));
    router_.set_gate([this](AppState&, Request& req, const Router::Next& next) -> HttpResponse {
      gated_.push_back(req.method + " " + req.target);
      req.ctx = RequestContext::open_request();
      if (req.headers.first("x-refuse")) return HttpResponse::text(426, "refused by the gate");
      auto res = next();
      answers_.push_back(res.status);
      return res;
    });
  }

  HttpResponse call(std::string method, std::string target, std::optional<std::string> body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.peer = kLoopback;
    for (auto& [n, v] : headers) req.headers.add(n, v);
    if (body) req.body = *body;
    return router_.handle(req);
  }
  HttpResponse json_call(std::string method, std::string target, std::string body,
                         std::string type = "application/json") {
    return call(std::move(method), std::move(target), std::move(body), {{"Content-Type", type}});
  }

  test::TempHome home_;
  std::shared_ptr<AppState> state_;
  Router router_;
  std::vector<Seen> seen_;
  std::vector<std::string> gated_;
  std::vector<unsigned> answers_;  // what the gate saw come back
};

TEST_F(RouterTest, PathsMatchExactlyOnTheRawPath) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* handler;  // "" when none runs
  };
  const Case cases[] = {
      {"GET", "/sessions", 200, "list"},
      {"GET", "/sessions?x=1", 200, "list"},
      {"GET", "/sessions/", 404, ""},  // a trailing slash is another path
      {"GET", "//sessions", 404, ""},
      {"GET", "/Sessions", 404, ""},
      {"GET", "/%73essions", 404, ""},  // never decoded before matching
      {"GET", "/nothing-here", 404, ""},
      {"GET", "*", 404, ""},
      {"POST", "/sessions/seen", 200, "seen"},  // a fixed segment wins over ":id"
      {"DELETE", "/sessions/seen", 405, ""},    // ... also when its method is missing
      {"DELETE", "/sessions/abc", 200, "end"},
      {"GET", "/sessions/abc", 405, ""},
      {"DELETE", "/sessions//", 404, ""},
      {"DELETE", "/sessions/abc/", 404, ""},
      {"POST", "/admin/devices//role", 404, ""},  // a parameter is never empty
      {"POST", "/admin/devices/d1/role", 200, "role"},
      {"OPTIONS", "/sessions", 405, ""},
      {"OPTIONS", "/elsewhere", 404, ""},
  };
  for (const auto& c : cases) {
    seen_.clear();
    auto body = std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    auto r = call(c.method, c.target, body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (*c.handler) {
      ASSERT_EQ(seen_.size(), 1u) << c.target;
      EXPECT_EQ(seen_[0].handler, c.handler);
    } else {
      EXPECT_TRUE(seen_.empty()) << c.target;
      EXPECT_EQ(r.body, "") << c.target;  // 404 and 405 have empty bodies
    }
  }
}

TEST_F(RouterTest, ParametersArriveDecodedAndTheRoutePathIsFilledIn) {
  struct Case {
    const char* target;
    const char* id;
  };
  const Case cases[] = {
      {"/sessions/a%20b", "a b"},
      {"/sessions/a%2Fb", "a/b"},  // one segment, whatever it decodes to
      {"/sessions/a+b", "a+b"},    // "+" is not a space in a path
      {"/sessions/%7e%7E", "~~"},
      {"/sessions/100%", "100%"},  // a "%" that starts no escape stays
      {"/sessions/%zz", "%zz"},
      {"/sessions/caf%C3%A9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    auto r = call("DELETE", c.target);
    ASSERT_EQ(r.status, 200u) << c.target;
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].params, (std::vector<std::pair<std::string, std::string>>{{"id", c.id}}));
    EXPECT_EQ(seen_[0].route_path, std::string("/sessions/") + c.id);
  }
  // Bytes that are not UTF-8 never reach a handler.
  seen_.clear();
  auto r = call("DELETE", "/sessions/%FF");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RouterTest, TheGateSeesEveryRequestBeforeAnyAnswer) {
  call("GET", "/nothing-here");
  call("PUT", "/sessions");
  call("POST", "/sessions", "{}", {{"content-type", "text/plain"}});
  call("GET", "/sessions");
  EXPECT_EQ(gated_, (std::vector<std::string>{"GET /nothing-here", "PUT /sessions",
                                              "POST /sessions", "GET /sessions"}));
  // ...and every answer after it, refusals of the router included.
  EXPECT_EQ(answers_, (std::vector<unsigned>{404, 405, 415, 200}));
  // A gate's own answer replaces whatever would have followed.
  seen_.clear();
  for (const char* target : {"/sessions", "/nothing-here"}) {
    auto r = call("GET", target, std::nullopt, {{"x-refuse", "1"}});
    EXPECT_EQ(r.status, 426u);
    EXPECT_EQ(r.body, "refused by the gate");
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RouterTest, HeadIsServedByGetWithoutABodyAnd405NamesTheMethods) {
  auto get = call("GET", "/sessions");
  auto head = call("HEAD", "/sessions");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.content_type, get.content_type);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].handler, "list");

  auto no_get = call("HEAD", "/sessions/seen");
  EXPECT_EQ(no_get.status, 405u);
  EXPECT_EQ(no_get.header("Allow"), "POST");
  EXPECT_EQ(call("PUT", "/sessions").header("allow"), "GET,HEAD,POST");
}

TEST_F(RouterTest, JsonBodiesAreRefusedBeforeTheHandler) {
  struct Case {
    const char* type;
    std::string body;
    unsigned status;
    std::string text;  // the whole plain-text body, or its beginning for parser messages
  };
  const std::string big(kDefaultBodyLimit + 1, ' ');
  const Case cases[] = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", "{}", 415, "Expected request with `Content-Type: application/json`"},
      // The content type is judged before the size.
      {"text/plain", big, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{} {}", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{\"name\":\"a\"}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `count`"},
      {"application/json", "{\"name\":\"a\",\"count\":1.0}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "{\"name\":\"a\",\"name\":\"b\",\"count\":1}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    auto r = *c.type ? json_call("PATCH", "/sessions/s1", c.body, c.type)
                     : call("PATCH", "/sessions/s1", c.body);
    EXPECT_EQ(r.status, c.status) << c.type << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(seen_.empty());
  }
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8",
                           "application/vnd.api+json", " application/json ;x=1"}) {
    seen_.clear();
    auto r = json_call("PATCH", "/sessions/s1", R"({"count":3,"name":"n"})", type);
    EXPECT_EQ(r.status, 200u) << type;
    EXPECT_EQ(seen_.size(), 1u) << type;
  }
  // Exactly at the limit is read.
  std::string at_limit = "\"" + std::string(kDefaultBodyLimit - 2, 'a') + "\"";
  EXPECT_EQ(json_call("POST", "/sessions", at_limit).status, 200u);
}

TEST_F(RouterTest, ByteBodiesHaveTheirOwnLimitAndOtherRoutesReadNothing) {
  EXPECT_EQ(call("POST", "/upload", std::string(10, 'x')).status, 200u);
  EXPECT_EQ(seen_.back().body, std::string(10, 'x'));
  auto r = call("POST", "/upload", std::string(11, 'x'));
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(r.close);
  // A route that does not read its body is not limited by it.
  seen_.clear();
  EXPECT_EQ(call("DELETE", "/sessions/x", std::string(kDefaultBodyLimit * 2, 'x')).status, 200u);
  EXPECT_EQ(seen_.at(0).body, "");
}

TEST_F(RouterTest, AHandlerThatThrowsAnswers500AndTheRouterCarriesOn) {
  auto r = call("GET", "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_EQ(call("GET", "/sessions").status, 200u);
}

TEST_F(RouterTest, RegisteringAMethodTwiceIsRefused) {
  auto h = make_handler("x", [](AppState&, Request&) { return HttpResponse::empty(204); });
  EXPECT_THROW(router_.add("/sessions", HttpMethod::kGet, RouteAuth::kDevice, h), std::logic_error);
}

TEST(JsonContentType, OnlyApplicationJsonAndItsSuffixForms) {
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("application/problem+json; charset=utf-8"));
  EXPECT_FALSE(is_json_content_type(std::nullopt));
  EXPECT_FALSE(is_json_content_type("application/+json"));
  EXPECT_FALSE(is_json_content_type("application/json-seq"));
  EXPECT_FALSE(is_json_content_type("text/x+json"));
  EXPECT_FALSE(is_json_content_type("json"));
}

}  // namespace
}  // namespace quarlo
