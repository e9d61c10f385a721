// Random and truncated byte streams against the frame readers and the record
// decoders: nothing may crash, nothing may allocate more than the bytes that
// actually arrived justify, and whatever is accepted must read back the same.
// The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "session_host/protocol.h"
#include "foundation/run_dir.h"
#include "session_host/client.h"
#include "support/alloc_probe.h"
#include "support/fake_host.h"
#include "support/test_support.h"

namespace quarlo::protocol {
namespace {

using Rng = std::mt19937_64;

std::string random_bytes(Rng& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// Whole frames, then perhaps one piece of trouble (random bytes, a length
// field announcing far more than follows, a length at the limits), cut at a
// random point or not at all.
std::string random_stream(Rng& rng) {
  std::string s;
  int frames = 1 + static_cast<int>(pick(rng, 6));
  for (int i = 0; i < frames; ++i)
    s += encode_frame(static_cast<FrameType>(rng() & 0xFF), random_bytes(rng, pick(rng, 300)));
  switch (pick(rng, 5)) {
    case 0:
      s += random_bytes(rng, 1 + pick(rng, 64));
      break;
    case 1:
      s += be32(static_cast<std::uint32_t>(rng())) + random_bytes(rng, pick(rng, 32));
      break;
    case 2:
      s += be32(pick(rng, 2) ? kMaxFrameLen : kMaxFrameLen + 1) + random_bytes(rng, pick(rng, 16));
      break;
    case 3:
      s += be32(0) + random_bytes(rng, pick(rng, 16));
      break;
    default:
      break;
  }
  if (pick(rng, 3) != 0) s.resize(pick(rng, s.size() + 1));
  return s;
}

TEST(ProtocolFuzz, TakeFrameOnRandomStreams) {
  Rng rng(0x51A7E5EEDull);
  test::AllocProbe probe;
  std::size_t frames = 0, errors = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const std::string stream = random_stream(rng);
    // Fed in random pieces, as a socket would deliver it.
    std::string buf, rebuilt;
    std::size_t fed = 0;
    bool failed = false;
    while (!failed) {
      auto taken = take_frame(buf);
      if (!taken) {
        // Only a bad length field stops the reader, and it consumed nothing.
        ASSERT_GE(buf.size(), kFrameHeaderLen);
        std::uint32_t len = (std::uint32_t{static_cast<unsigned char>(buf[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(buf[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(buf[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(buf[3])};
        ASSERT_TRUE(len == 0 || len > kMaxFrameLen);
        ASSERT_EQ(check_frame_len(len), taken.error());
        ++errors;
        failed = true;
        break;
      }
      if (*taken) {
        auto again = encode_frame_checked((*taken)->type, (*taken)->payload);
        ASSERT_TRUE(again);
        rebuilt += *again;
        ++frames;
        continue;
      }
      if (fed == stream.size()) break;
      std::size_t n = 1 + pick(rng, std::min<std::size_t>(stream.size() - fed, 97));
      buf.append(stream, fed, n);
      fed += n;
    }
    // What was taken, re-encoded, is exactly the front of the stream; the
    // rest is still in the buffer.
    ASSERT_EQ(rebuilt + buf + stream.substr(fed), stream);
    if (!failed) {
      ASSERT_FALSE(buf.size() >= kFrameHeaderLen &&
                   buf.size() >=
                       kFrameHeaderLen + (std::uint32_t{static_cast<unsigned char>(buf[0])} << 24 |
                                          std::uint32_t{static_cast<unsigned char>(buf[1])} << 16 |
                                          std::uint32_t{static_cast<unsigned char>(buf[2])} << 8 |
                                          std::uint32_t{static_cast<unsigned char>(buf[3])}))
          << "a whole frame was left unread";
    }
  }
  // Streams are at most a few KiB; announced lengths of up to 4 GiB must not
  // have turned into buffers.
  EXPECT_LT(probe.largest(), 64u * 1024);
  EXPECT_GT(frames, 1000u);
  EXPECT_GT(errors, 300u);
}

// A mutated copy: bytes flipped, cut, dropped, repeated or inserted.
std::string mutate(Rng& rng, std::string s) {
  int rounds = 1 + static_cast<int>(pick(rng, 4));
  for (int i = 0; i < rounds; ++i) {
    std::size_t at = pick(rng, s.size() + 1);
    switch (pick(rng, 6)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng() & 0xFF);
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        s.erase(at, pick(rng, 8));
        break;
      case 3:
        s.insert(at, s.substr(pick(rng, s.size() + 1), pick(rng, 16)));
        break;
      case 4: {
        static const char* kTokens[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        ",",
                                        ":",
                                        "null",
                                        "true",
                                        "-1",
                                        "1.5",
                                        "\"",
                                        "\\u0000",
                                        "18446744073709551616",
                                        "\"x\":",
                                        " "};
        s.insert(at, kTokens[pick(rng, std::size(kTokens))]);
        break;
      }
      default:
        s.insert(at, random_bytes(rng, 1 + pick(rng, 4)));
        break;
    }
  }
  return s;
}

// Decodes; when the text is accepted, writing and reading again is stable.
template <class R>
void decode_stably(const std::string& text, std::size_t& accepted) {
  auto r = json::decode<R>(text);
  if (!r) {
    ASSERT_FALSE(r.error().empty()) << text;
    return;
  }
  ++accepted;
  std::string once = json::encode(*r);
  auto back = json::decode<R>(once);
  ASSERT_TRUE(back) << once << ": " << back.error();
  ASSERT_EQ(json::encode(*back), once);
}

template <class... R>
void decode_all(const std::string& text, std::size_t& accepted) {
  (decode_stably<R>(text, accepted), ...);
}

TEST(ProtocolFuzz, RecordDecodersOnMutatedInput) {
  Hello hello;
  hello.size = Size{80, 24};
  hello.clipboard = true;
  Welcome welcome;
  welcome.id = "s-1";
  welcome.size = {80, 24};
  welcome.meta["exited"] = json::to_sorted(json::to_json(Exit{0, std::nullopt}));
  InfoReply info;
  info.id = "s-1";
  info.command = "sh";
  info.fg_pgid = 5;
  SnapshotHeader head{80, 24, {1, 2}, json::to_json(SnapshotModes{}), 9};
  const std::string seeds[] = {
      json::encode(hello),
      json::encode(welcome),
      json::encode(ErrorMsg{"bad_frame", "x", true}),
      json::encode(Exit{1, std::nullopt}),
      json::encode(SizeChanged{80, 24, ClientKind::kPhone}),
      json::encode(info),
      json::encode(CaptureReply{"screen\ntext"}),
      json::encode(
          std::vector<ClientEntry>{{}, {ClientKind::kPhone, ClientRole::kWatcher, 1, 2, true}}),
      json::encode(MetaSetBody{"roots", json::Json::parse(R"(["/a",{"b":[1,2]}])")}),
      json::encode(Kill{400}),
      json::encode(Ping{7}),
      json::encode(History{1, 2}),
      json::encode(HistoryReply{1, 2, {"a", "b"}}),
      json::encode(head),
      json::encode(Clipboard{"aGk="}),
      R"([[1,0],"watcher",{"daemon":null},1,null,true])",
  };

  Rng rng(0xF022EDull);
  std::size_t accepted = 0;
  test::AllocProbe probe;
  for (int iter = 0; iter < 2000; ++iter) {
    const std::string& seed = seeds[pick(rng, std::size(seeds))];
    const std::string text =
        pick(rng, 10) == 0 ? random_bytes(rng, pick(rng, 200)) : mutate(rng, seed);
    decode_all<Hello, Welcome, ErrorMsg, Exit, SizeChanged, InfoReply, CaptureReply,
               std::vector<ClientEntry>, MetaSetBody, MetaMap, History, HistoryReply,
               SnapshotHeader, Clipboard>(text, accepted);
    ASSERT_LE(kill_grace_ms(text), kMaxKillGraceMs);
    (void)ping_n(text);

    // The same text as a Snapshot header, cut anywhere, and as Output.
    std::string snap = be32(static_cast<std::uint32_t>(text.size())) + text + "repaint";
    snap.resize(pick(rng, snap.size() + 1));
    if (auto s = parse_snapshot(snap)) {
      ASSERT_LE(s->repaint.size(), snap.size());
    }
    if (auto o = parse_output(text)) {
      ASSERT_EQ(o->bytes.size() + 8, text.size());
    }
  }
  // Every buffer is bounded by the few hundred bytes of text it came from.
  EXPECT_LT(probe.largest(), 64u * 1024);
  // The mutations left a good share intact enough to be read.
  EXPECT_GT(accepted, 250u);
}

TEST(ProtocolFuzz, DeepNestingIsRefusedNotRecursedInto) {
  test::AllocProbe probe;
  for (const char* open : {"[", "{\"a\":"}) {
    std::string value;
    for (int i = 0; i < 200000; ++i) value += open;
    auto body = json::decode<MetaSetBody>(R"({"key":"k","value":)" + value);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "recursion limit exceeded");
    auto welcome = json::decode<Welcome>(R"({"meta":{"x":)" + value);
    ASSERT_FALSE(welcome);
    EXPECT_EQ(welcome.error(), "recursion limit exceeded");
  }
}

// The blocking reader over a real socket: a host that sends a Welcome and
// then garbage, cut anywhere, and hangs up.
TEST(ProtocolFuzz, ReadFrameOnGarbageFromAHost) {
  test::TempHome home;
  auto env = run_dir_env();
  ASSERT_TRUE(env);
  auto dir = prepare_run_dir(*env, "fz", [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(dir) << dir.error();
  test::FakeHost host(session_socket_path(*dir, "fz"), "fz");
  const std::string welcome = encode_record_frame(FrameType::kWelcome, host.welcome());

  Rng rng(0xB10C5ull);
  std::size_t frames = 0;
  for (int iter = 0; iter < 40; ++iter) {
    std::string garbage;
    while (garbage.size() < 20000) garbage += random_stream(rng);
    host.on(FrameType::kHello, [reply = welcome + garbage](const HostFrame&) {
      return test::FakeHost::Reply{{reply}, true};
    });
    auto conn = connect_session("fz", daemon_hello());
    ASSERT_TRUE(conn) << conn.error().describe();
    test::AllocProbe probe;
    for (;;) {
      auto f = read_frame(*conn);
      if (f) {
        ++frames;
        continue;
      }
      // Garbage ends in a bad length or a cut frame; never a wait for more.
      ASSERT_TRUE(f.error().kind == IoError::Kind::kInvalidData ||
                  f.error().kind == IoError::Kind::kUnexpectedEof)
          << f.error().text;
      break;
    }
    // The buffer grew with what arrived (a few tens of KiB), whatever the
    // length fields claimed.
    EXPECT_LT(probe.largest(), 256u * 1024);
  }
  EXPECT_GT(frames, 40u);
}

}  // namespace
}  // namespace quarlo::protocol
