#include "session_host/protocol.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarlo::protocol {
namespace {

std::string bytes_of(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string be32(std::size_t n) {
  return bytes_of({unsigned(n >> 24) & 0xFF, unsigned(n >> 16) & 0xFF, unsigned(n >> 8) & 0xFF,
                   unsigned(n) & 0xFF});
}

// The record is written exactly as `exact`, and reads back the same from
// that text, from the members in another order and from the array form.
template <class R>
void expect_record(const R& value, std::string_view exact, std::string_view reordered,
                   std::string_view array_form) {
  SCOPED_TRACE(std::string(exact));
  EXPECT_EQ(json::encode(value), exact);
  for (std::string_view text : {exact, reordered, array_form}) {
    auto d = json::decode<R>(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(json::encode(*d), exact) << "read from " << text;
  }
}

TEST(Protocol, RecordsAreWrittenInDeclaredOrderAndReadInAnyForm) {
  expect_record(ProtoVersion{1, 0}, R"({"major":1,"minor":0})", R"({"minor":0,"major":1})",
                "[1,0]");
  expect_record(Size{120, 40}, R"({"cols":120,"rows":40})", R"({"rows":40,"cols":120})",
                "[120,40]");

  Hello full;
  full.role = ClientRole::kAttach;
  full.kind = ClientKind::kNative;
  full.pid = 4242;
  full.size = Size{120, 40};
  full.snapshot = true;
  full.clipboard = true;
  expect_record(
      full,
      R"({"proto":{"major":1,"minor":0},"role":"attach","kind":"native","pid":4242,"size":{"cols":120,"rows":40},"snapshot":true,"clipboard":true})",
      R"({"clipboard":true,"snapshot":true,"size":{"rows":40,"cols":120},"pid":4242,"kind":"native","role":"attach","proto":{"minor":0,"major":1}})",
      R"([[1,0],"attach","native",4242,[120,40],true,true])");

  // No size and no clipboard: both members are left out.
  Hello bare;
  bare.pid = 7;
  expect_record(
      bare,
      R"({"proto":{"major":1,"minor":0},"role":"interactive","kind":"daemon","pid":7,"snapshot":false})",
      R"({"snapshot":false,"size":null,"pid":7,"kind":"daemon","role":"interactive","proto":[1,0]})",
      R"([[1,0],"interactive","daemon",7,null,false])");

  Welcome w;
  w.host_version = "0.1.0";
  w.id = "s-1";
  w.child_pid = 321;
  w.size = {80, 24};
  w.size_mode = "pinned";
  w.meta["name"] = "build";
  w.meta["exited"] = json::Json::parse(R"({"code":0,"signal":null})");
  w.created_at = 1700000000;
  expect_record(
      w,
      R"({"proto":{"major":1,"minor":0},"hostVersion":"0.1.0","id":"s-1","childPid":321,"size":{"cols":80,"rows":24},"sizeMode":"pinned","meta":{"exited":{"code":0,"signal":null},"name":"build"},"createdAt":1700000000})",
      R"({"createdAt":1700000000,"meta":{"name":"build","exited":{"signal":null,"code":0}},"sizeMode":"pinned","size":{"rows":24,"cols":80},"childPid":321,"id":"s-1","hostVersion":"0.1.0","proto":{"major":1,"minor":0}})",
      R"([[1,0],"0.1.0","s-1",321,[80,24],"pinned",{"name":"build","exited":{"code":0,"signal":null}},1700000000])");

  expect_record(ErrorMsg{"busy", "the session is not reading its input", false},
                R"({"code":"busy","msg":"the session is not reading its input","fatal":false})",
                R"({"fatal":false,"msg":"the session is not reading its input","code":"busy"})",
                R"(["busy","the session is not reading its input",false])");
  expect_record(Exit{1, std::nullopt}, R"({"code":1,"signal":null})", R"({"signal":null,"code":1})",
                "[1,null]");
  expect_record(Exit{std::nullopt, 9}, R"({"code":null,"signal":9})", R"({"signal":9,"code":null})",
                "[null,9]");
  expect_record(SizeChanged{100, 30, ClientKind::kPhone}, R"({"cols":100,"rows":30,"by":"phone"})",
                R"({"by":{"phone":null},"rows":30,"cols":100})", R"([100,30,"phone"])");

  InfoReply info;
  info.id = "s-1";
  info.agent = "claude";
  info.root = "/home/u/p";
  info.cwd = "/home/u/p/src";
  info.size = {80, 24};
  info.size_mode = "auto";
  info.child_pid = 99;
  info.alive = true;
  info.command = "claude --resume";
  info.fg_pgid = 99;
  info.bracketed_paste = false;
  expect_record(
      info,
      R"({"id":"s-1","agent":"claude","root":"/home/u/p","cwd":"/home/u/p/src","size":{"cols":80,"rows":24},"sizeMode":"auto","childPid":99,"alive":true,"command":"claude --resume","fgPgid":99,"bracketedPaste":false})",
      R"({"bracketedPaste":false,"fgPgid":99,"command":"claude --resume","alive":true,"childPid":99,"sizeMode":"auto","size":{"cols":80,"rows":24},"cwd":"/home/u/p/src","root":"/home/u/p","agent":"claude","id":"s-1"})",
      R"(["s-1","claude","/home/u/p","/home/u/p/src",[80,24],"auto",99,true,"claude --resume",99,false])");

  // Unknown agent and folder are null; an empty command and unknown values
  // are left out.
  InfoReply sparse;
  sparse.id = "s-2";
  sparse.root = "/r";
  sparse.size = {80, 24};
  sparse.size_mode = "auto";
  expect_record(
      sparse,
      R"({"id":"s-2","agent":null,"root":"/r","cwd":null,"size":{"cols":80,"rows":24},"sizeMode":"auto","childPid":0,"alive":false})",
      R"({"alive":false,"childPid":0,"sizeMode":"auto","size":[80,24],"root":"/r","id":"s-2"})",
      R"(["s-2",null,"/r",null,[80,24],"auto",0,false])");

  expect_record(CaptureReply{"$ ls\nfile"}, R"({"text":"$ ls\nfile"})",
                R"({"other":1,"text":"$ ls\nfile"})", R"(["$ ls\nfile"])");
  expect_record(
      ClientEntry{ClientKind::kPhone, ClientRole::kWatcher, 12, 1700000001, true},
      R"({"kind":"phone","role":"watcher","pid":12,"lastInputAt":1700000001,"sizes":true})",
      R"({"sizes":true,"lastInputAt":1700000001,"pid":12,"role":{"watcher":null},"kind":"phone"})",
      R"(["phone","watcher",12,1700000001,true])");
  expect_record(std::vector<ClientEntry>{}, "[]", "[ ]", "[]");
  expect_record(MetaSetBody{"roots", json::Json::parse(R"(["/a","/b"])")},
                R"({"key":"roots","value":["/a","/b"]})", R"({"value":["/a","/b"],"key":"roots"})",
                R"(["roots",["/a","/b"]])");
  expect_record(MetaSetBody{"name", nullptr}, R"({"key":"name","value":null})", R"({"key":"name"})",
                R"(["name"])");
  expect_record(Kill{500}, R"({"graceMs":500})", R"({"x":0,"graceMs":500})", "[500]");
  expect_record(Kill{}, "{}", R"({"graceMs":null})", "[]");
  expect_record(Ping{18446744073709551615ull}, R"({"n":18446744073709551615})",
                R"({"n":18446744073709551615,"m":1})", "[18446744073709551615]");
  expect_record(History{10, 50}, R"({"fromLine":10,"count":50})", R"({"count":50,"fromLine":10})",
                "[10,50]");
  expect_record(HistoryReply{10, 12, {"a", "b"}}, R"({"fromLine":10,"total":12,"lines":["a","b"]})",
                R"({"lines":["a","b"],"total":12,"fromLine":10})", R"([10,12,["a","b"]])");
  expect_record(Clipboard{"aGk="}, R"({"b64":"aGk="})", R"({"b64":"aGk="})", R"(["aGk="])");

  SnapshotModes modes;
  modes.app_cursor = true;
  modes.cursor_visible = true;
  modes.mouse_sgr = true;
  const char* modes_json =
      R"({"alt":false,"appCursor":true,"appKeypad":false,"bracketedPaste":false,"cursorVisible":true,"focus":false,"mouseClick":false,"mouseDrag":false,"mouseMotion":false,"mouseSgr":true})";
  EXPECT_EQ(json::encode(modes), modes_json);
  SnapshotHeader head{80, 24, Cursor{3, 4}, json::to_json(modes), 1234};
  expect_record(head,
                std::string(R"({"cols":80,"rows":24,"cursor":{"col":3,"row":4},"modes":)") +
                    modes_json + R"(,"seq":1234})",
                std::string(R"({"seq":1234,"modes":)") + modes_json +
                    R"(,"cursor":{"row":4,"col":3},"rows":24,"cols":80})",
                std::string(R"([80,24,[3,4],)") + modes_json + R"(,1234])");
}

TEST(Protocol, AbsentOptionalMembersTakeTheirDefaults) {
  auto w = json::decode<Welcome>(
      R"({"proto":{"major":1,"minor":0},"id":"s-1","size":{"cols":80,"rows":24}})");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->host_version, "");
  EXPECT_EQ(w->child_pid, 0u);
  EXPECT_EQ(w->size_mode, "");
  EXPECT_TRUE(w->meta.empty());
  EXPECT_EQ(w->created_at, 0u);

  auto e = decode_error_msg(R"({"code":"exited"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->msg, "");
  EXPECT_FALSE(e->fatal);

  auto h = json::decode<History>(R"({"count":5})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->from_line, 0u);

  auto hello = json::decode<Hello>(
      R"({"proto":{"major":1,"minor":0},"role":"watcher","kind":"daemon","pid":1,"snapshot":true})");
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_FALSE(hello->size);
  EXPECT_FALSE(hello->clipboard);
}

template <class R>
std::string refusal(std::string_view text) {
  auto r = json::decode<R>(text);
  return r ? "<accepted>" : r.error();
}

TEST(Protocol, RefusalsNameTheMember) {
  struct Case {
    std::function<std::string(std::string_view)> decode;
    const char* text;
    const char* error;
  } cases[] = {
      {refusal<Hello>, R"({"proto":[1,0],"role":"attach","kind":"native","pid":1})",
       "missing field `snapshot`"},
      {refusal<Hello>,
       R"({"proto":[1,0],"role":"attach","kind":"native","pid":1,"snapshot":true,"size":[2,2],"size":null})",
       "duplicate field `size`"},
      {refusal<Hello>, R"({"proto":[1,0],"role":"boss","kind":"native","pid":1,"snapshot":true})",
       "unknown variant `boss`, expected one of `interactive`, `watcher`, `attach`"},
      {refusal<Hello>,
       R"({"proto":[1,0],"role":"attach","kind":"native","pid":-1,"snapshot":true})",
       "invalid value: integer `-1`, expected u32"},
      {refusal<Hello>,
       R"({"proto":{"major":1},"role":"attach","kind":"native","pid":1,"snapshot":true})",
       "missing field `minor`"},
      {refusal<Welcome>, R"({"proto":[1,0],"size":[80,24]})", "missing field `id`"},
      {refusal<Welcome>, R"({"proto":[1,0],"id":"s"})", "missing field `size`"},
      {refusal<Welcome>, R"({"proto":[1,0],"id":"s","size":[80,24],"meta":[1]})",
       "invalid type: sequence, expected a map"},
      {refusal<ErrorMsg>, R"({"msg":"x","fatal":true})", "missing field `code`"},
      {refusal<ErrorMsg>, R"({"code":"a","code":"b"})", "duplicate field `code`"},
      {refusal<InfoReply>, R"({"size":[80,24]})", "missing field `id`"},
      {refusal<InfoReply>, R"({"id":"s"})", "missing field `size`"},
      {refusal<History>, R"({"fromLine":3})", "missing field `count`"},
      {refusal<SnapshotHeader>, R"({"cols":1,"rows":1,"cursor":[0,0],"modes":{}})",
       "missing field `seq`"},
      {refusal<SnapshotHeader>, R"({"cols":1,"rows":1,"cursor":{"col":0},"modes":{},"seq":1})",
       "missing field `row`"},
      {refusal<MetaSetBody>, R"({"value":1})", "missing field `key`"},
      {refusal<ClientEntry>,
       R"({"kind":"phone","role":"attach","pid":1,"pid":2,"lastInputAt":0,"sizes":false})",
       "duplicate field `pid`"},
      {refusal<Size>, R"({"cols":70000,"rows":2})", "invalid value: integer `70000`, expected u16"},
      {refusal<Ping>, R"({"n":1.0})", "invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.error) << c.text;

  // Nothing but white space may follow a record.
  EXPECT_TRUE(json::decode<Ping>(" {\"n\":1}\r\n "));
  EXPECT_FALSE(json::decode<Ping>("{\"n\":1} x"));
  EXPECT_FALSE(json::decode<Ping>("{\"n\":1}{}"));
}

TEST(Protocol, EnumerationsReadWordsAndOneMemberObjects) {
  struct Case {
    const char* text;
    std::optional<ClientRole> role;
  } roles[] = {
      {R"("watcher")", ClientRole::kWatcher},
      {R"({"watcher":null})", ClientRole::kWatcher},
      {R"("interactive")", ClientRole::kInteractive},
      {R"({"attach":null})", ClientRole::kAttach},
      {R"("Watcher")", std::nullopt},
      {R"({"watcher":1})", std::nullopt},
      {R"({"watcher":null,"attach":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& c : roles) {
    auto r = json::decode<ClientRole>(c.text);
    ASSERT_EQ(r.ok(), c.role.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.role) << c.text;
    }
  }
  EXPECT_EQ(refusal<ClientKind>(R"({"phone":1})"),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(refusal<ClientKind>(R"({"tablet":null})"),
            "unknown variant `tablet`, expected one of `phone`, `desktop`, `native`, `daemon`");
  for (auto k :
       {ClientKind::kPhone, ClientKind::kDesktop, ClientKind::kNative, ClientKind::kDaemon})
    EXPECT_EQ(json::encode(k), "\"" + std::string(client_kind_word(k)) + "\"");
  EXPECT_EQ(client_role_word(ClientRole::kWatcher), "watcher");
}

TEST(Protocol, FrameLayoutIsLengthTypePayload) {
  EXPECT_EQ(encode_frame(FrameType::kInput, "ab"), bytes_of({0, 0, 0, 3, 2, 'a', 'b'}));
  // Bodiless requests are a length of 1 and the type.
  for (auto t : {FrameType::kReleasePin, FrameType::kInfo, FrameType::kCapture, FrameType::kClients,
                 FrameType::kBye}) {
    EXPECT_EQ(encode_empty_frame(t), bytes_of({0, 0, 0, 1, static_cast<unsigned>(t)}));
    EXPECT_EQ(encode_frame(t, ""), encode_empty_frame(t));
  }
  EXPECT_EQ(encode_empty_frame(FrameType::kBye), bytes_of({0, 0, 0, 1, 0x0C}));
  EXPECT_EQ(encode_counter_frame(FrameType::kPing, 1), bytes_of({0, 0, 0, 8, 11}) + R"({"n":1})");
  EXPECT_EQ(encode_counter_frame(FrameType::kPong, 258),
            bytes_of({0, 0, 0, 10, 0x8A}) + R"({"n":258})");
  EXPECT_EQ(encode_record_frame(FrameType::kResize, Size{300, 2}),
            bytes_of({0, 0, 0, 22, 3}) + R"({"cols":300,"rows":2})");

  // A length field over 255 uses every byte, most significant first.
  std::string payload(0x010203 - 1, 'x');
  auto f = encode_frame(FrameType::kInput, payload);
  EXPECT_EQ(f.substr(0, 5), bytes_of({0x00, 0x01, 0x02, 0x03, 0x02}));
  EXPECT_EQ(f.size(), 4 + 0x010203u);

  for (std::uint8_t t = 0; t < 255; ++t)
    EXPECT_EQ(is_client_frame_type(t), t >= 1 && t <= 13) << int(t);
}

TEST(Protocol, OversizedPayloadsBecomeTheFixedTooLargeFrame) {
  const std::string expected = bytes_of({0x00, 0x00, 0x00, 0x3B, 0x8F}) +
                               R"({"code":"too_large","msg":"reply too large","fatal":false})";
  ASSERT_EQ(expected.size(), 63u);
  EXPECT_EQ(too_large_error_frame(), expected);
  // The fixed bytes are what the error encoder would say.
  EXPECT_EQ(encode_error_frame(error_code::kTooLarge, error_text::kReplyTooLarge, false), expected);

  std::string just_fits(1048575, 'a');
  std::string one_more(1048576, 'a');
  auto fits = encode_frame(FrameType::kCaptureReply, just_fits);
  ASSERT_EQ(fits.size(), 4 + 1048576u);
  EXPECT_EQ(fits.substr(0, 5), bytes_of({0x00, 0x10, 0x00, 0x00, 0x87}));
  EXPECT_EQ(encode_frame(FrameType::kCaptureReply, one_more), expected);
  EXPECT_EQ(encode_frame(FrameType::kInput, std::string(3 << 20, 'z')), expected);

  auto checked = encode_frame_checked(FrameType::kInput, just_fits);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, fits.substr(0, 4) + '\x02' + just_fits);
  auto refused = encode_frame_checked(FrameType::kInput, one_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::too_large(1048577));

  // Frames with a header of their own are measured whole.
  EXPECT_EQ(encode_output_frame(9, std::string(1048575 - 8, 'o')).size(), 4 + 1048576u);
  EXPECT_EQ(encode_output_frame(9, std::string(1048575 - 7, 'o')), expected);
  SnapshotHeader head{80, 24, {}, json::to_json(SnapshotModes{}), 0};
  std::size_t head_len = json::encode(head).size();
  EXPECT_EQ(encode_snapshot_frame(head, std::string(1048575 - 4 - head_len, 'r')).size(),
            4 + 1048576u);
  EXPECT_EQ(encode_snapshot_frame(head, std::string(1048575 - 3 - head_len, 'r')), expected);
}

TEST(Protocol, FrameErrorTexts) {
  EXPECT_EQ(frame_error_text(FrameError::too_large(1048577)), "too_large (1048577 bytes)");
  EXPECT_EQ(frame_error_text(FrameError::bad_frame()), "bad_frame");
  EXPECT_EQ(frame_error_text(FrameError::bad_frame("missing field `id`")),
            "bad_frame: missing field `id`");
}

TEST(Protocol, TakeFrameSplitsABufferAndKeepsTheRest) {
  std::string first = encode_frame(FrameType::kOutput, "hello world");
  std::string second = encode_frame(FrameType::kMeta, R"({"name":"x"})");
  std::string buf = first + second.substr(0, second.size() / 2);
  const std::string half = second.substr(0, second.size() / 2);

  auto a = take_frame(buf);
  ASSERT_TRUE(a);
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->type, FrameType::kOutput);
  EXPECT_EQ((*a)->payload, "hello world");
  EXPECT_EQ(buf, half);

  auto b = take_frame(buf);
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_EQ(buf, half);  // nothing consumed while a frame is incomplete

  buf += second.substr(second.size() / 2);
  auto c = take_frame(buf);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->type, FrameType::kMeta);
  EXPECT_EQ((*c)->payload, R"({"name":"x"})");
  EXPECT_TRUE(buf.empty());

  // Fewer than four bytes: wait.
  buf = bytes_of({0, 0, 0});
  auto d = take_frame(buf);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);

  // A frame of length 1 has a type and no payload; an unknown type is still a frame.
  buf = bytes_of({0, 0, 0, 1, 0x8D});
  auto e = take_frame(buf);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(static_cast<unsigned>((*e)->type), 0x8Du);
  EXPECT_EQ((*e)->payload, "");
}

TEST(Protocol, TakeFrameAppliesTheReaderLimits) {
  struct Case {
    std::string head;
    std::optional<std::string> error;
  } cases[] = {
      {bytes_of({0, 0, 0, 0}), "bad_frame"},
      {bytes_of({0x00, 0x10, 0x00, 0x01}), "too_large (1048577 bytes)"},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), "too_large (4294967295 bytes)"},
      {bytes_of({0x00, 0x10, 0x00, 0x00}), std::nullopt},  // 1048576 is accepted
  };
  for (const auto& c : cases) {
    std::string buf = c.head + "rest";
    auto r = take_frame(buf);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(frame_error_text(r.error()), *c.error);
      EXPECT_EQ(buf, c.head + "rest");  // nothing consumed
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);  // waits for the rest
    }
  }
  EXPECT_EQ(check_frame_len(1048576), std::nullopt);
  EXPECT_EQ(check_frame_len(0), FrameError::bad_frame());

  std::string big = encode_frame(FrameType::kInput, std::string(1048575, 'q')) + "tail";
  auto r = take_frame(big);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload.size(), 1048575u);
  EXPECT_EQ(big, "tail");
}

TEST(Protocol, OutputFramesCarryTheStreamOffset) {
  auto f = encode_output_frame(0x0102030405060708ull, "out");
  EXPECT_EQ(f, bytes_of({0, 0, 0, 12, 0x83, 1, 2, 3, 4, 5, 6, 7, 8}) + "out");
  std::string buf = f;
  auto frame = take_frame(buf);
  ASSERT_TRUE(frame && *frame);
  auto chunk = parse_output((*frame)->payload);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->offset, 0x0102030405060708ull);
  EXPECT_EQ(chunk->bytes, "out");

  auto empty = parse_output(bytes_of({0, 0, 0, 0, 0, 0, 0, 9}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->offset, 9u);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_FALSE(parse_output("1234567"));
}

TEST(Protocol, SnapshotPayloads) {
  SnapshotModes modes;
  modes.alt = true;
  SnapshotHeader head{132, 43, Cursor{7, 42}, json::to_json(modes), 987654321012ull};
  std::string repaint = "\x1b[2J\x1b[1;1Hhello\r\n";
  auto frame = encode_snapshot_frame(head, repaint);
  std::string header_json = json::encode(head);
  ASSERT_EQ(frame.substr(4, 1), "\x82");
  EXPECT_EQ(frame.substr(5, 4), be32(header_json.size()));
  EXPECT_EQ(frame.substr(9, header_json.size()), header_json);

  std::string buf = frame;
  auto taken = take_frame(buf);
  ASSERT_TRUE(taken && *taken);
  auto snap = parse_snapshot((*taken)->payload);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->header.cols, 132);
  EXPECT_EQ(snap->header.rows, 43);
  EXPECT_EQ(snap->header.cursor, (Cursor{7, 42}));
  EXPECT_EQ(snap->header.seq, 987654321012ull);
  EXPECT_EQ(json::dump(snap->header.modes), json::encode(modes));
  EXPECT_EQ(snap->repaint, repaint);

  auto payload_with = [](std::string_view header, std::string_view rest) {
    return be32(header.size()) + std::string(header) + std::string(rest);
  };
  // White space around the header, other members and the array form are fine;
  // modes are not looked into.
  auto loose = parse_snapshot(payload_with(
      R"(  {"extra":[1],"seq":5,"modes":"anything","cursor":[1,2],"rows":3,"cols":4} )", "XY"));
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(loose->header.cursor, (Cursor{1, 2}));
  EXPECT_EQ(loose->repaint, "XY");
  auto arr = parse_snapshot(payload_with(R"([4,3,{"col":1,"row":2},{},5])", ""));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->header.seq, 5u);

  struct Case {
    std::string payload;
    const char* error;  // nullptr: any failure
  } bad[] = {
      {payload_with(R"({"cols":4,"rows":3,"cursor":[1,2],"modes":{}})", "XY"),
       "missing field `seq`"},
      {payload_with(R"({"cols":4,"rows":3,"cursor":[1,2],"modes":{},"seq":1,"seq":2})", ""),
       "duplicate field `seq`"},
      {payload_with(R"({"cols":4,"rows":3,"cursor":[1,2],"modes":{},"seq":1} x)", ""), nullptr},
      {bytes_of({0, 0, 0}), nullptr},
      {bytes_of({0, 0, 0, 9}) + "{}", nullptr},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF}) + "{}", nullptr},
  };
  for (const auto& c : bad) {
    auto r = parse_snapshot(c.payload);
    ASSERT_FALSE(r) << c.payload;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Protocol, KillAndPingBodiesFallBackToTheirDefaults) {
  struct Case {
    const char* payload;
    std::uint32_t grace;
  } kills[] = {
      {"", 3000},
      {"{}", 3000},
      {R"({"graceMs":500})", 500},
      {R"({"graceMs":0})", 0},
      {R"({"graceMs":10000})", 10000},
      {R"({"graceMs":60000})", 10000},
      {R"({"graceMs":18446744073709551615})", 10000},
      {R"({"graceMs":-5})", 3000},
      {R"({"graceMs":"500"})", 3000},
      {"not json", 3000},
  };
  for (const auto& c : kills) EXPECT_EQ(kill_grace_ms(c.payload), c.grace) << c.payload;

  EXPECT_EQ(ping_n(R"({"n":42})"), 42u);
  EXPECT_EQ(ping_n(R"({"n":18446744073709551615})"), 18446744073709551615ull);
  EXPECT_EQ(ping_n(""), 0u);
  EXPECT_EQ(ping_n(R"({"n":-1})"), 0u);
  EXPECT_EQ(ping_n(R"({"m":1})"), 0u);
}

TEST(Protocol, SizesAndVersions) {
  EXPECT_TRUE(is_applicable_size({2, 2}));
  EXPECT_TRUE(is_applicable_size({1000, 1000}));
  EXPECT_FALSE(is_applicable_size({1, 24}));
  EXPECT_FALSE(is_applicable_size({80, 1001}));
  EXPECT_FALSE(is_applicable_size({0, 0}));
  EXPECT_EQ(proto_version_text(kProtoVersion), "1.0");
  EXPECT_EQ(proto_version_text({2, 13}), "2.13");
}

}  // namespace
}  // namespace quarlo::protocol
