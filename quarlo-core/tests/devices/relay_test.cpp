// Relay frames: the strict readers of InnerFrame and HubControl, and the
// byte-exact writer of OuterFrame.
#include "devices/relay.h"

#include <gtest/gtest.h>

#include "lib/encoding.h"

namespace quarlo {
namespace {

const HttpReq& as_req(const InnerFrame& f) { return std::get<HttpReq>(f); }

TEST(RelayFrames, MinimalRequestAndNullOptionals) {
  const std::string base = R"("type":"http_req","reqId":"r","method":"GET","url":"/x")";
  auto minimal = read_inner_frame("{" + base + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  const HttpReq& m = as_req(*minimal);
  EXPECT_EQ(m.reqId, "r");
  EXPECT_EQ(m.method, "GET");
  EXPECT_EQ(m.url, "/x");
  EXPECT_TRUE(m.headers.is_null());
  EXPECT_FALSE(m.body);
  EXPECT_FALSE(m.isBase64);
  EXPECT_FALSE(m.stream);
  EXPECT_FALSE(m.surface);

  // Optional strings and objects may be null and then read as absent;
  // the optional booleans may not.
  for (const char* member : {"headers", "body", "surface"}) {
    auto f = read_inner_frame("{" + base + ",\"" + member + "\":null}");
    ASSERT_TRUE(f) << member << ": " << f.error();
    EXPECT_TRUE(as_req(*f).headers.is_null());
    EXPECT_FALSE(as_req(*f).body);
    EXPECT_FALSE(as_req(*f).surface);
  }
  for (const char* member : {"isBase64", "stream"}) {
    auto f = read_inner_frame("{" + base + ",\"" + member + "\":null}");
    ASSERT_FALSE(f) << member;
    EXPECT_EQ(f.error(), "invalid type: null, expected a boolean");
  }
}

TEST(RelayFrames, RequestMembersAndHeaderOrder) {
  auto f = read_inner_frame(
      R"({"reqId":"r","method":"post","url":"/a?b=1","headers":{"Z-Last":"1","a-first":"2",)"
      R"("n":5},"body":"e30=","isBase64":true,"stream":true,"surface":"preview","clientTs":9,)"
      R"("type":"http_req"})");
  ASSERT_TRUE(f) << f.error();
  const HttpReq& r = as_req(*f);
  EXPECT_EQ(r.body, "e30=");
  EXPECT_TRUE(r.isBase64);
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.surface, "preview");
  // The phone's order, not the sorted one; values of any type kept.
  ASSERT_TRUE(r.headers.is_object());
  std::vector<std::string> names;
  for (auto it = r.headers.begin(); it != r.headers.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"Z-Last", "a-first", "n"}));
}

TEST(RelayFrames, UnreadableFrames) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"http_req","reqId":"a","reqId":"b","method":"GET","url":"/"})",
            "duplicate field `reqId`"},
           {R"({"type":"HTTP_REQ","reqId":"a","method":"GET","url":"/"})",
            "unknown variant `HTTP_REQ`, expected one of `http_req`, `http_cancel`, `ws_open`, "
            "`ws_data`, `ws_close`"},
           {R"({"type":"http-req","reqId":"a","method":"GET","url":"/"})", nullptr},
           {R"({"reqId":"a","method":"GET","url":"/"})", "missing field `type`"},
           {R"({"type":null,"reqId":"a"})", "invalid type: null, expected a string"},
           {R"({"type":"http_req","reqId":"a","method":"GET"})", "missing field `url`"},
           {R"({"type":"http_req","reqId":null,"method":"GET","url":"/"})",
            "invalid type: null, expected a string"},
           {R"({"type":"http_req","reqId":1,"method":"GET","url":"/"})", nullptr},
           {R"({"type":"http_req","reqId":"a","method":"GET","url":"/","headers":[]})",
            "invalid type: sequence, expected a map"},
           {R"({"type":"ws_close","streamId":"s","code":1000.0})",
            "invalid type: floating point `1000.0`, expected u16"},
           {R"({"type":"ws_close","streamId":"s","code":65536})",
            "invalid value: integer `65536`, expected u16"},
           {R"({"type":"ws_close","streamId":"s","code":-1})",
            "invalid value: integer `-1`, expected u16"},
           {R"({"type":"http_cancel","reqId":"a"} {"type":"http_cancel","reqId":"b"})", nullptr},
           {R"({"type":"http_cancel","reqId":"a"}x)", nullptr},
           {R"(["http_cancel","a"])", "invalid type: sequence, expected a frame"},
           {R"("http_cancel")", nullptr},
           {"", nullptr},
           // A hub's frame is not a phone's.
           {R"({"type":"hello_ack","caps":[]})", nullptr},
       }) {
    auto f = read_inner_frame(c.text);
    ASSERT_FALSE(f) << c.text;
    if (c.error) {
      EXPECT_EQ(f.error(), c.error) << c.text;
    }
  }
}

TEST(RelayFrames, StreamKinds) {
  auto last = read_inner_frame(R"({"streamId":"s","url":"/ws","type":"ws_open"})");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(std::get<WsOpen>(*last).url, "/ws");

  auto close = read_inner_frame(R"({"type":"ws_close","streamId":"s"})");
  ASSERT_TRUE(close) << close.error();
  EXPECT_FALSE(std::get<WsClose>(*close).code);
  EXPECT_FALSE(std::get<WsClose>(*close).reason);
  auto coded = read_inner_frame(R"({"type":"ws_close","streamId":"s","code":1001,"reason":"bye"})");
  ASSERT_TRUE(coded);
  EXPECT_EQ(std::get<WsClose>(*coded).code, 1001);
  EXPECT_EQ(std::get<WsClose>(*coded).reason, "bye");

  // Members of other kinds are only unknown members here.
  auto data = read_inner_frame(R"({"type":"ws_data","streamId":"s","data":"x","headers":7})");
  ASSERT_TRUE(data) << data.error();
  EXPECT_FALSE(std::get<WsData>(*data).isBinary);
  EXPECT_FALSE(read_inner_frame(R"({"type":"ws_data","streamId":"s","data":"x","isBinary":1})"));
}

TEST(RelayFrames, HubControl) {
  auto ack = read_hub_control(R"({"type":"hello_ack"})");
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_TRUE(std::get<HelloAck>(*ack).caps.empty());
  auto caps = read_hub_control(R"({"caps":["stream","x"],"type":"hello_ack"})");
  ASSERT_TRUE(caps);
  EXPECT_EQ(std::get<HelloAck>(*caps).caps, (std::vector<std::string>{"stream", "x"}));
  EXPECT_FALSE(read_hub_control(R"({"type":"hello_ack","caps":null})"));

  auto ready = read_hub_control(R"({"type":"ready"})");
  ASSERT_TRUE(ready);
  EXPECT_FALSE(std::get<Ready>(*ready).serverTime);
  auto timed = read_hub_control(R"({"type":"ready","serverTime":"2025-01-02T03:04:05Z"})");
  ASSERT_TRUE(timed);
  EXPECT_EQ(std::get<Ready>(*timed).serverTime, "2025-01-02T03:04:05Z");

  // A phone's frame is not the hub's.
  EXPECT_FALSE(read_hub_control(R"({"type":"http_cancel","reqId":"a"})"));
}

TEST(RelayFrames, WriterByteForByte) {
  HttpRes res{"a", 200, {}, "{}", false};
  res.headers["content-type"] = "application/json";
  HttpResStart start{"d", 200, {{"b", {"2", "3"}}, {"a", {"1"}}}};
  struct Case {
    OuterFrame frame;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {res,
            R"({"type":"http_res","reqId":"a","status":200,"headers":{"content-type":"application/json"},"body":"{}","isBase64":false})"},
           {start, R"({"type":"http_res_start","reqId":"d","status":200,"headers":{"a":["1"],"b":["2","3"]}})"},
           {HttpResChunk{"d", 0, "AAE="}, R"({"type":"http_res_chunk","reqId":"d","seq":0,"b64":"AAE="})"},
           {HttpResEnd{"d", std::nullopt}, R"({"type":"http_res_end","reqId":"d"})"},
           {HttpResEnd{"d", "upstream_error"},
            R"({"type":"http_res_end","reqId":"d","error":"upstream_error"})"},
           {WsDataOut{"s", "x", false}, R"({"type":"ws_data","streamId":"s","data":"x","isBinary":false})"},
           {WsCloseOut{"s", 1000, ""}, R"({"type":"ws_close","streamId":"s","code":1000,"reason":""})"},
       }) {
    EXPECT_EQ(serialize_outer_frame(c.frame), c.text);
  }
  EXPECT_EQ(hello_frame_text(), R"({"caps":["stream"],"type":"hello"})");
}

// The writer as it was first built: each record made a JSON value, dumped
// by the library. The direct writer must give the same bytes.
std::string written_by_value(const OuterFrame& frame) {
  json::OrderedJson out = json::OrderedJson::object();
  out["type"] = std::string(frame_kind(frame));
  std::visit(
      [&out](const auto& record) {
        auto members = json::to_json(record);
        for (auto it = members.begin(); it != members.end(); ++it) out[it.key()] = it.value();
      },
      frame);
  return json::dump(out);
}

TEST(RelayFrames, DirectWriterMatchesTheValueWriter) {
  std::string octets;
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) octets.push_back(static_cast<char>(i * 131 % 256));
  const std::string big_b64 = base64_encode(octets);
  HttpRes whole{"r1", 200, {}, big_b64, true};
  whole.headers["content-type"] = "application/octet-stream";
  whole.headers["set-cookie"] = json::OrderedJson::array({"a=1", "b=\"2\""});
  whole.headers["x-n"] = 5;
  HttpRes text{"r2", 404, {}, "{\"error\":\"not found\"}\n\t\x01\x1f\x7f\\ é \xF0\x9F\x98\x80", false};
  // Bytes that are not UTF-8: the library puts U+FFFD in their place.
  HttpRes broken{"r\xff" "3", 500, json::OrderedJson::object(), "ab\xc3(\xed\xa0\x80z\xff", false};
  HttpResStart start{"s\"4", 65535, {{"b", {"2", "3"}}, {"", {}}, {"\xe2\x82", {"\x01"}}}};
  const std::vector<OuterFrame> frames = {
      whole,
      text,
      broken,
      HttpRes{},
      start,
      HttpResStart{},
      HttpResChunk{"c", UINT64_MAX, big_b64},
      HttpResChunk{"c", 0, ""},
      HttpResEnd{"e", std::nullopt},
      HttpResEnd{"e", ""},
      HttpResEnd{"e", "upstream_error"},
      WsDataOut{"w", "\x1b[1mhi\r\n\"q\"", false},
      WsDataOut{"w", big_b64, true},
      WsCloseOut{"w", 4001, "gone \xc3"},
      WsCloseOut{},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto direct = serialize_outer_frame(frames[i]);
    ASSERT_TRUE(direct) << i;
    EXPECT_TRUE(*direct == written_by_value(frames[i])) << "frame " << i << ": " << direct->substr(0, 200);
    // In parts: the same text, a large plain string left in the frame.
    auto parts = outer_frame_text(frames[i]);
    ASSERT_TRUE(parts) << i;
    EXPECT_TRUE(parts->head + std::string(parts->body) + parts->tail == *direct) << "frame " << i;
    // The large Base64 strings are the frame's own, not copies.
    const std::string* large = std::visit(
        [](const auto& r) -> const std::string* {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, HttpRes>) return &r.body;
          if constexpr (std::is_same_v<R, HttpResChunk>) return &r.b64;
          if constexpr (std::is_same_v<R, WsDataOut>) return &r.data;
          return nullptr;
        },
        frames[i]);
    if (large && *large == big_b64) {
      EXPECT_EQ(parts->body.data(), large->data()) << "frame " << i;
      EXPECT_EQ(parts->body.size(), large->size()) << "frame " << i;
    }
  }
}

// A long plain body with one byte that needs escaping, replacing or no
// care at all (DEL), at every place of a few wide steps and in the tail.
TEST(RelayFrames, OneSpecialByteAnywhereInALongBodyIsWrittenAsTheValueWriterWritesIt) {
  const std::string plain = base64_encode(std::string(150, '\x5b'));  // 200 characters
  for (char special : {'\0', '\x1f', '"', '\\', '\x7f', '\x80', '\xff', ' '}) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string body = plain;
      body[at] = special;
      const OuterFrame frame = WsDataOut{"w", body, false};
      auto direct = serialize_outer_frame(frame);
      ASSERT_TRUE(direct);
      EXPECT_TRUE(*direct == written_by_value(frame)) << "byte " << int(special) << " at " << at;
    }
  }
}

TEST(RelayFrames, ALargeRequestBodyIsReadWhole) {
  const std::string body = base64_encode(std::string(2 * 1024 * 1024, 'z'));
  auto f = read_inner_frame(R"({"type":"http_req","reqId":"u","method":"POST","url":"/fs/upload","body":")" +
                            body + R"(","isBase64":true})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(as_req(*f).body, body);
  EXPECT_TRUE(as_req(*f).isBase64);
  // A body that is not a string is still refused, and a repeated one too.
  for (const char* bad : {R"({"type":"http_req","reqId":"u","method":"GET","url":"/","body":5})",
                          R"({"type":"http_req","reqId":"u","method":"GET","url":"/","body":"a","body":"b"})"})
    EXPECT_FALSE(read_inner_frame(bad)) << bad;
}

TEST(RelayFrames, JsonAnswers) {
  EXPECT_EQ(serialize_outer_frame(http_res_error("r65", 503, "too many requests in flight")),
            R"({"type":"http_res","reqId":"r65","status":503,"headers":{"content-type":"application/json"},"body":"{\"error\":\"too many requests in flight\"}","isBase64":false})");
}

}  // namespace
}  // namespace quarlo
