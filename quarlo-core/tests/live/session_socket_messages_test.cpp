// The session socket's messages, byte for byte: what clients may send and
// exactly what the daemon writes.
#include "live/session_socket_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlo {
namespace {

std::string opt_json(const std::optional<json::Json>& v) { return v ? json::dump(*v) : "-"; }

// One line that shows everything a parsed message holds.
std::string show(const ClientMessage& m) {
  struct Show {
    std::string operator()(const ClientAuth& a) { return "auth " + a.device_id + " " + a.signature; }
    std::string operator()(const ClientAttach& a) {
      return "attach " + a.session_id + " " + opt_json(a.cols) + " " + opt_json(a.rows);
    }
    std::string operator()(const ClientStdin& s) {
      return "stdin " + s.data + (s.reply ? " reply" : " typed");
    }
    std::string operator()(const ClientResize& r) {
      return "resize " + std::to_string(r.cols) + "x" + std::to_string(r.rows);
    }
    std::string operator()(const ClientMirrorSubscribe& s) {
      return "mirror_subscribe " + (s.fps ? std::to_string(*s.fps) : std::string("-")) + " " +
             s.device.value_or("-");
    }
    std::string operator()(const ClientMirrorUnsubscribe&) { return "mirror_unsubscribe"; }
    std::string operator()(const ClientPing& p) { return "ping " + opt_json(p.id); }
  };
  return std::visit(Show{}, m);
}

constexpr const char* kFails = "FAILS";

std::string read(std::string_view text) {
  auto r = read_client_message(text);
  return r ? show(*r) : kFails;
}

TEST(SessionSocketMessages, ReadsClientMessages) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Object form, members in any order, unknown ones ignored.
      {R"({"type":"auth","deviceId":"d1","signature":"c2ln"})", "auth d1 c2ln"},
      {R"({"signature":"s","deviceId":"d","type":"auth","extra":[1,{}]})", "auth d s"},
      {R"({"type":"auth","deviceId":"d"})", kFails},
      {R"({"type":"auth","deviceId":null,"signature":"s"})", kFails},
      {R"({"type":"attach","sessionId":"abc"})", "attach abc - -"},
      {R"({"type":"attach","sessionId":"abc","cols":"80","rows":24})", R"(attach abc "80" 24)"},
      {R"({"type":"attach","sessionId":"abc","cols":null,"rows":30.5})", "attach abc - 30.5"},
      {R"({"type":"attach","sessionId":7})", kFails},
      {R"({"type":"stdin","data":"x"})", "stdin x typed"},
      {R"({"data":"x","type":"stdin"})", "stdin x typed"},
      {R"({"type":"stdin","data":"x","reply":true})", "stdin x reply"},
      {R"({"type":"stdin","data":"x","reply":null})", kFails},
      {R"({"type":"stdin","data":"x","reply":1})", kFails},
      {R"({"type":"stdin","data":null})", kFails},
      {R"({"type":"resize","cols":80,"rows":24})", "resize 80x24"},
      {R"({"type":"resize","cols":0,"rows":65535})", "resize 0x65535"},
      {R"({"type":"resize","cols":80})", kFails},
      {R"({"type":"resize","cols":70000,"rows":24})", kFails},
      {R"({"type":"resize","cols":-1,"rows":24})", kFails},
      {R"({"type":"resize","cols":80.0,"rows":24})", kFails},
      {R"({"type":"resize","cols":8e1,"rows":24})", kFails},
      {R"({"type":"resize","cols":"80","rows":24})", kFails},
      {R"({"type":"mirror_subscribe"})", "mirror_subscribe - -"},
      {R"({"type":"mirror_subscribe","fps":255,"device":"dev"})", "mirror_subscribe 255 dev"},
      {R"({"type":"mirror_subscribe","fps":null,"device":null})", "mirror_subscribe - -"},
      {R"({"type":"mirror_subscribe","fps":256})", kFails},
      {R"({"type":"mirror_subscribe","device":3})", kFails},
      {R"({"type":"mirror_unsubscribe","anything":1})", "mirror_unsubscribe"},
      {R"({"type":"ping"})", "ping -"},
      {R"({"type":"ping","id":null})", "ping -"},
      {R"({"type":"ping","id":{"a":[1]}})", R"(ping {"a":[1]})"},
      {R"({"type":"ping","id":1.0})", "ping 1.0"},
      // Unknown, missing, repeated or non-text types.
      {R"({"type":"ws_open","id":"x"})", kFails},
      {R"({"type":"http_req"})", kFails},
      {R"({"type":"Ping"})", kFails},
      {R"({"cols":80})", kFails},
      {R"({"type":"auth","type":"auth","deviceId":"d","signature":"s"})", kFails},
      {R"({"type":"stdin","data":"x","data":"y"})", kFails},
      {R"({"type":5})", kFails},
      // Not one object or array.
      {R"("ping")", kFails},
      {"null", kFails},
      {R"({"type":"ping"} {})", kFails},
      {R"({"type":"ping"}x)", kFails},
      {" \n{\"type\":\"ping\"}\t ", "ping -"},
      {"", kFails},
      // Array form: members in declared order.
      {R"(["auth","d","s"])", "auth d s"},
      {R"(["auth","d"])", kFails},
      {R"(["attach","abc"])", "attach abc - -"},
      {R"(["attach","abc",100,30])", "attach abc 100 30"},
      {R"(["attach","abc",null,30])", "attach abc - 30"},
      {R"(["attach"])", kFails},
      {R"(["stdin","x"])", "stdin x typed"},
      {R"(["stdin","x",true])", "stdin x reply"},
      {R"(["stdin","x",null])", kFails},
      {R"(["resize",80,24])", "resize 80x24"},
      {R"(["resize",80])", kFails},
      {R"(["resize",80,24,1])", kFails},
      {R"(["mirror_subscribe"])", kFails},
      {R"(["mirror_subscribe",null])", "mirror_subscribe - -"},
      {R"(["mirror_subscribe",30,"dev"])", "mirror_subscribe 30 dev"},
      {R"(["mirror_subscribe",30,"dev",1])", kFails},
      {R"(["mirror_unsubscribe"])", "mirror_unsubscribe"},
      {R"(["mirror_unsubscribe",1])", kFails},
      {R"(["ping"])", "ping -"},
      {R"(["ping",{"b":2}])", R"(ping {"b":2})"},
      {R"(["ping",1,2])", kFails},
      {R"([])", kFails},
      {R"([1,"x"])", kFails},
      {R"(["ws_data","x"])", kFails},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(SessionSocketMessages, RefusesNestingOf128Levels) {
  auto ping_with_depth = [](int levels) {
    // The message object is the outermost level.
    std::string s = R"({"type":"ping","id":)";
    for (int i = 1; i < levels; ++i) s += "[";
    s += "0";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  EXPECT_NE(read(ping_with_depth(127)), kFails);
  EXPECT_EQ(read(ping_with_depth(128)), kFails);
  EXPECT_EQ(read(ping_with_depth(100000)), kFails);
}

TEST(SessionSocketMessages, WritesServerMessagesExactly) {
  struct Case {
    ServerMessage message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ServerChallenge{"0a1b"}, R"({"type":"challenge","nonce":"0a1b"})"},
      {ServerAuthOk{}, R"({"type":"auth_ok"})"},
      {ServerStdout{"hi"}, R"({"type":"stdout","data":"hi"})"},
      {ServerReplay{"r"}, R"({"type":"replay","data":"r"})"},
      {ServerSize{100, 30}, R"({"type":"size","cols":100,"rows":30})"},
      {ServerSize{65535, 0}, R"({"type":"size","cols":65535,"rows":0})"},
      {ServerExit{}, R"({"type":"exit","code":null})"},
      {ServerExit{-2}, R"({"type":"exit","code":-2})"},
      {ServerError{std::nullopt, "gone"}, R"({"type":"error","message":"gone"})"},
      {ServerError{"busy", "m"}, R"({"type":"error","code":"busy","message":"m"})"},
      {ServerMirrorFrame{"AAA", std::nullopt}, R"({"type":"mirror_frame","data":"AAA"})"},
      {ServerMirrorFrame{"AAA", "7"}, R"({"type":"mirror_frame","data":"AAA","frameId":"7"})"},
      {ServerPerms{json::OrderedJson{{"role", "view"}, {"canKill", false}}},
       R"({"type":"perms","me":{"role":"view","canKill":false}})"},
      {ServerSessionsChanged{"s1", std::nullopt}, R"({"type":"sessions_changed","id":"s1","name":null})"},
      {ServerSessionsChanged{"s1", "build"}, R"({"type":"sessions_changed","id":"s1","name":"build"})"},
      {ServerAttention{"s1", json::OrderedJson{{"state", "waiting"}, {"since", 5}}},
       R"({"type":"attention","id":"s1","attention":{"state":"waiting","since":5}})"},
      {ServerPong{}, R"({"type":"pong"})"},
      {ServerPong{json::Json::parse(R"({"a":[1]})")}, R"({"type":"pong","id":{"a":[1]}})"},
      {ServerPong{json::Json(nullptr)}, R"({"type":"pong","id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.text) << c.text;
}

TEST(SessionSocketMessages, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string data;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)"},
      {"\x7f/", "\x7f/"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_server_message(ServerStdout{c.data}),
              R"({"type":"stdout","data":")" + c.written + "\"}")
        << c.written;
  // Control characters inside any JSON value are escaped the same way.
  EXPECT_EQ(write_server_message(ServerPong{json::Json("\x1b\x7f")}),
            "{\"type\":\"pong\",\"id\":\"\\u001b\x7f\"}");
}

}  // namespace
}  // namespace quarlo
