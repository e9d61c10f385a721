// The end-to-end channel's handshake and record layer: known answers kept
// in a fixture that an independent Python phone checks too, the refusals in
// their order, padding, counters, fragments and reassembly, and records
// exchanged both ways with that phone.
#include "devices/e2e.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/channel_crypto.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/json_record.h"
#include "support/e2e_test_phone.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

const std::string kFixture = test::source_dir() + "/quarlo-core/tests/fixtures/e2e/handshake.json";
const std::string kPhone = test::source_dir() + "/quarlo-core/tests/clients/e2e_phone.py";

std::string unhex(std::string_view h) { return to_string(*hex_decode(h)); }

json::Json fixture() {
  std::ifstream in(kFixture);
  std::stringstream s;
  s << in.rdbuf();
  auto j = json::parse_strict(s.str());
  EXPECT_TRUE(j) << kFixture;
  return j ? *j : json::Json();
}

SecretKey key_of(std::string_view hex) {
  const std::string b = unhex(hex);
  return SecretKey(reinterpret_cast<const std::uint8_t*>(b.data()));
}

// Randomness that hands out the given bytes in order.
E2eRandom fixed_random(std::string bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), at](std::uint8_t* out, std::size_t len) {
    ASSERT_LE(*at + len, bytes.size());
    std::copy_n(bytes.data() + *at, len, out);
    *at += len;
  };
}

E2eRandom fresh_random() {
  return [](std::uint8_t* out, std::size_t len) { random_fill(out, len); };
}

std::string make_hello(std::string_view phone_secret, std::string_view phone_nonce) {
  return test::phone_hello(phone_secret, phone_nonce);
}

struct Golden {
  json::Json fx = fixture();
  HostKey key{key_of(fx["hostSeed"].get<std::string>())};
  std::string host_id = fx["hostId"].get<std::string>();
  std::string hello = unhex(fx["hello"].get<std::string>());
  E2eRandom random() const {
    return fixed_random(unhex(fx["hostSecret"].get<std::string>()) +
                        unhex(fx["hostNonce"].get<std::string>()));
  }
};

test::ProcessResult phone(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", kPhone};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, {}, "", std::chrono::seconds(120));
}

TEST(E2eHandshake, KnownAnswerCheckedByAnIndependentPhone) {
  Golden g;
  EXPECT_EQ(hex_lower(g.hello), g.fx["hello"]) << "the fixture's hello is made from its phone secret";
  EXPECT_EQ(g.hello, make_hello(unhex(g.fx["phoneSecret"].get<std::string>()),
                                unhex(g.fx["phoneNonce"].get<std::string>())));
  auto hs = host_handshake(g.hello, g.host_id, g.key, g.random());
  ASSERT_TRUE(hs) << e2e_error_text(hs.error());
  ASSERT_EQ(hs->reply.size(), kReplyLen);
  EXPECT_EQ(hex_lower(hs->reply), g.fx["reply"]);
  EXPECT_EQ(hex_lower(hs->p2h_key.view()), g.fx["p2hKey"]);
  EXPECT_EQ(hex_lower(hs->h2p_key.view()), g.fx["h2pKey"]);

  auto checked = phone({"handshake", kFixture});
  ASSERT_EQ(checked.status, 0) << checked.err;
  auto out = json::parse_strict(checked.out);
  ASSERT_TRUE(out) << checked.out;
  EXPECT_EQ((*out)["ok"], true);
}

TEST(E2eHandshake, Refusals) {
  Golden g;
  struct Case {
    std::string hello;
    E2eError error;
  };
  std::string v2 = g.hello;
  v2[0] = 2;
  std::string zero_key = g.hello;
  std::fill(zero_key.begin() + 1, zero_key.begin() + 33, '\0');
  std::string u_one = zero_key;
  u_one[1] = 1;
  const std::vector<Case> cases = {
      {std::string(64, '\x01'), E2eError::kMalformed}, {std::string(66, '\x01'), E2eError::kMalformed},
      {std::string(64, '\x02'), E2eError::kMalformed}, {std::string(), E2eError::kMalformed},
      {v2, E2eError::kVersion},                        {zero_key, E2eError::kLowOrder},
      {u_one, E2eError::kLowOrder},
  };
  for (const auto& c : cases) {
    auto hs = host_handshake(c.hello, g.host_id, g.key, fresh_random());
    ASSERT_FALSE(hs) << hex_lower(c.hello);
    EXPECT_EQ(hs.error(), c.error) << hex_lower(c.hello);
  }
  // Any phone nonce is fine, zeros included.
  std::string zero_nonce = g.hello;
  std::fill(zero_nonce.begin() + 33, zero_nonce.end(), '\0');
  EXPECT_TRUE(host_handshake(zero_nonce, g.host_id, g.key, fresh_random()));
}

TEST(E2eHandshake, EveryInputChangesTheTranscriptAndTheKeys) {
  Golden g;
  auto base = host_handshake(g.hello, g.host_id, g.key, g.random());
  ASSERT_TRUE(base);
  auto differs = [&](const E2eHandshake& other, const std::string& what) {
    EXPECT_NE(other.p2h_key.view(), base->p2h_key.view()) << what;
    EXPECT_NE(other.h2p_key.view(), base->h2p_key.view()) << what;
    // The sealed signature moves with the handshake key and transcript.
    EXPECT_NE(other.reply.substr(65), base->reply.substr(65)) << what;
  };
  for (std::size_t i = 0; i < g.host_id.size(); ++i) {
    std::string id = g.host_id;
    id[i] ^= 1;
    auto hs = host_handshake(g.hello, id, g.key, g.random());
    ASSERT_TRUE(hs);
    differs(*hs, "host id byte " + std::to_string(i));
  }
  for (std::size_t i : {1u, 20u, 32u, 33u, 50u, 64u}) {
    std::string hello = g.hello;
    hello[i] ^= 0x40;
    auto hs = host_handshake(hello, g.host_id, g.key, g.random());
    if (!hs) continue;  // a changed key may land on a low-order point
    differs(*hs, "hello byte " + std::to_string(i));
  }
  const std::string secret = unhex(g.fx["hostSecret"].get<std::string>());
  const std::string nonce = unhex(g.fx["hostNonce"].get<std::string>());
  for (std::size_t i : {3u, 31u}) {
    std::string s = secret;
    s[i] ^= 0x10;
    auto hs = host_handshake(g.hello, g.host_id, g.key, fixed_random(s + nonce));
    ASSERT_TRUE(hs);
    differs(*hs, "host secret byte " + std::to_string(i));
    std::string n = nonce;
    n[i] ^= 0x10;
    auto hn = host_handshake(g.hello, g.host_id, g.key, fixed_random(secret + n));
    ASSERT_TRUE(hn);
    differs(*hn, "host nonce byte " + std::to_string(i));
  }
  // The same hello twice with real randomness: two replies, two key pairs.
  auto a = host_handshake(g.hello, g.host_id, g.key, fresh_random());
  auto b = host_handshake(g.hello, g.host_id, g.key, fresh_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->reply, b->reply);
  EXPECT_NE(a->p2h_key.view(), b->p2h_key.view());
  EXPECT_NE(a->h2p_key.view(), b->h2p_key.view());
}

TEST(E2eHandshake, TheDaemonAnswersAsThisComputer) {
  test::TempHome home;
  test::TempDir dir;
  const std::string phone_secret(32, '\x07'), phone_nonce(32, '\x08');
  const std::string hello = make_hello(phone_secret, phone_nonce);
  auto hs = host_handshake(hello);
  ASSERT_TRUE(hs);
  // The phone checks it with what pairing gives it: this computer's key and
  // id (the recorded secret and nonce play no part in that check).
  json::Json fx = {{"hostSeed", hex_lower(host_key().seed().view())},
                   {"hostId", host_id()},
                   {"phoneSecret", hex_lower(phone_secret)},
                   {"phoneNonce", hex_lower(phone_nonce)},
                   {"hello", hex_lower(hello)},
                   {"reply", hex_lower(hs->reply)},
                   {"p2hKey", hex_lower(hs->p2h_key.view())},
                   {"h2pKey", hex_lower(hs->h2p_key.view())}};
  test::put_file(dir.file("mine.json"), json::dump(fx));
  auto checked = phone({"handshake", dir.file("mine.json")});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST(E2eErrors, DisplayAndDebugForms) {
  const std::vector<std::pair<E2eError, const char*>> all = {
      {E2eError::kMalformed, "Malformed"}, {E2eError::kVersion, "Version"},
      {E2eError::kLowOrder, "LowOrder"},   {E2eError::kHandshake, "Handshake"},
      {E2eError::kDirection, "Direction"}, {E2eError::kCounter, "Counter"},
      {E2eError::kDecrypt, "Decrypt"},     {E2eError::kPadding, "Padding"},
      {E2eError::kTooLarge, "TooLarge"},   {E2eError::kExhausted, "Exhausted"},
      {E2eError::kPoisoned, "Poisoned"},
  };
  for (const auto& [e, name] : all) {
    EXPECT_EQ(e2e_error_name(e), name);
    EXPECT_EQ(e2e_error_text(e), std::string("e2e: ") + name);
  }
}

// ---- records ----

// A channel and a phone that speaks to it with the same keys: the phone
// seals with key id 1 under p2h and opens with key id 2 under h2p.
struct Pair {
  SecretKey p2h = SecretKey::random();
  SecretKey h2p = SecretKey::random();
  E2eChannel host{p2h, h2p};
  std::uint64_t phone_counter = 0;

  // A record as the phone would seal it, with every field choosable.
  std::string phone_record(std::string_view payload, std::uint64_t counter,
                           std::uint8_t key_id = kPhoneKeyId, std::optional<std::size_t> padded = {},
                           std::optional<std::uint32_t> length_field = {}, bool dirty_padding = false) {
    return test::phone_record(p2h, payload, counter, key_id, padded, length_field, dirty_padding);
  }
  std::string next(std::string_view payload) { return phone_record(payload, phone_counter++); }
};

TEST(E2eRecords, PaddedLengthAndSizes) {
  struct Case {
    std::size_t len, padded;
  };
  for (const Case& c : std::initializer_list<Case>{{0, 256}, {252, 256}, {253, 512}, {16380, 16384},
                                                   {16381, 20480}, {1048576, 1052672}})
    EXPECT_EQ(padded_length(c.len), c.padded) << c.len;
  Pair p;
  auto empty = p.host.seal_record("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 282u);
  auto largest = p.host.seal_record(std::string(kMaxPayload, 'a'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 1052698u);
  auto too_large = p.host.seal_record(std::string(kMaxPayload + 1, 'a'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), E2eError::kTooLarge);
  // The host's records carry key id 2 and counters 0, 1, 2 ...
  auto third = p.host.seal_record("x");
  EXPECT_EQ((*empty)[1], '\x02');
  EXPECT_EQ(third->substr(2, 8), std::string("\0\0\0\0\0\0\0\x02", 8));
}

TEST(E2eRecords, OpeningRefusesInTheStatedOrder) {
  struct Case {
    const char* what;
    std::function<std::string(Pair&)> record;
    E2eError error;
  };
  const std::vector<Case> cases = {
      {"short", [](Pair& p) { return p.next("x").substr(0, 281); }, E2eError::kMalformed},
      {"long", [](Pair&) { return std::string(1052699, '\x01'); }, E2eError::kMalformed},
      {"version", [](Pair& p) { auto r = p.next("x"); r[0] = 2; return r; }, E2eError::kVersion},
      {"key id 2", [](Pair& p) { return p.phone_record("x", 0, kHostKeyId); }, E2eError::kDirection},
      {"first counter 1", [](Pair& p) { return p.phone_record("x", 1); }, E2eError::kCounter},
      {"ciphertext bit", [](Pair& p) { auto r = p.next("x"); r[20] ^= 1; return r; }, E2eError::kDecrypt},
      {"tag bit", [](Pair& p) { auto r = p.next("x"); r.back() ^= 0x80; return r; }, E2eError::kDecrypt},
      {"length field too big",
       [](Pair& p) { return p.phone_record("x", 0, kPhoneKeyId, 1052672, 1048577); },
       E2eError::kPadding},
      {"padded too far", [](Pair& p) { return p.phone_record(std::string(10, 'y'), 0, kPhoneKeyId, 512); },
       E2eError::kPadding},
      {"length past the padding",
       [](Pair& p) { return p.phone_record("x", 0, kPhoneKeyId, 256, 253); }, E2eError::kPadding},
      {"dirty padding",
       [](Pair& p) { return p.phone_record("x", 0, kPhoneKeyId, std::nullopt, std::nullopt, true); },
       E2eError::kPadding},
  };
  for (const auto& c : cases) {
    Pair p;
    auto opened = p.host.open_record(c.record(p));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    // Poisoned for good, both ways.
    auto good = p.phone_record("ok", 0);
    auto after = p.host.open_record(good);
    ASSERT_FALSE(after) << c.what;
    EXPECT_EQ(after.error(), E2eError::kPoisoned) << c.what;
    auto seal = p.host.seal_record("x");
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error(), E2eError::kPoisoned);
  }
}

TEST(E2eRecords, CountersOnlyMoveOnSuccessAndStopAtTheLimit) {
  Pair p;
  ASSERT_TRUE(p.host.open_record(p.next("one")));
  auto repeat = p.host.open_record(p.phone_record("one", 0));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error(), E2eError::kCounter);

  EXPECT_EQ(p.host.counters().second, 1u);

  // A padding failure poisons, and does not take the counter.
  Pair q;
  auto bad = q.host.open_record(q.phone_record(std::string(10, 'y'), 0, kPhoneKeyId, 512));
  EXPECT_EQ(bad.error(), E2eError::kPadding);
  EXPECT_EQ(q.host.counters().second, 0u);

  Pair r;
  r.host.set_counters(kMaxRecords - 1, kMaxRecords - 1);
  ASSERT_TRUE(r.host.seal_record("last"));
  ASSERT_TRUE(r.host.open_record(r.phone_record("last", kMaxRecords - 1)));
  auto sealed = r.host.seal_record("one more");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), E2eError::kExhausted);
  auto opened = r.host.open_record(r.phone_record("one more", kMaxRecords));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), E2eError::kExhausted);
}

TEST(E2eRecords, FragmentsAndReassembly) {
  EXPECT_EQ(frame_fragments("").size(), 1u);
  EXPECT_EQ(frame_fragments("")[0], "");
  const std::string exact(kMaxFragment, 'a');
  EXPECT_EQ(frame_fragments(exact).size(), 1u);
  const std::string one_more(kMaxFragment + 1, 'b');
  auto two = frame_fragments(one_more);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), kMaxFragment);
  EXPECT_EQ(two[1].size(), 1u);

  // Sealed: flag 0 for a lone fragment, 1 then 0 for two.
  Pair p;
  auto lone = p.host.seal_fragment(false, exact);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->size(), 1052698u);
  auto empty = p.host.seal_fragment(false, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 282u);

  E2eReassembly re;
  std::string frame;
  EXPECT_EQ(re.add("\x01" "ab", frame), E2eReassembly::Step::kMore);
  EXPECT_EQ(re.add(std::string("\x00" "cd", 3), frame), E2eReassembly::Step::kFrame);
  EXPECT_EQ(frame, "abcd");
  EXPECT_EQ(re.buffered(), 0u);
  EXPECT_EQ(re.add(std::string(1, '\0'), frame), E2eReassembly::Step::kFrame);
  EXPECT_EQ(frame, "");
  EXPECT_EQ(E2eReassembly().add("", frame), E2eReassembly::Step::kEnd);
  EXPECT_EQ(E2eReassembly().add("\x02" "x", frame), E2eReassembly::Step::kEnd);

  // Up to 32 MiB of text over many fragments; one byte more ends it.
  E2eReassembly big;
  const std::string piece = "\x01" + std::string(kMaxFragment, 'z');
  std::size_t total = 0;
  while (total + kMaxFragment <= kMaxFrameText) {
    ASSERT_EQ(big.add(piece, frame), E2eReassembly::Step::kMore);
    total += kMaxFragment;
  }
  const std::size_t rest = kMaxFrameText - total;
  E2eReassembly exact_limit = big;
  EXPECT_EQ(exact_limit.add(std::string(1, '\0') + std::string(rest, 'q'), frame),
            E2eReassembly::Step::kFrame);
  EXPECT_EQ(frame.size(), kMaxFrameText);
  EXPECT_LE(frame.capacity(), kMaxFrameText + 64) << "no doubling past the limit";
  EXPECT_EQ(big.add(std::string(1, '\0') + std::string(rest + 1, 'q'), frame), E2eReassembly::Step::kEnd);
}

// A frame's text given in parts is sealed into the same records, byte for
// byte, as the joined text cut by frame_fragments and sealed piece by piece
// (and as a record sealed in place in one piece),
// whatever the parts' sizes and wherever they meet the fragment limit.
TEST(E2eRecords, SealedFromPartsAsFromTheJoinedText) {
  std::string source(2 * kMaxFragment + 5000, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  struct Case {
    std::vector<std::size_t> sizes;
  };
  const std::size_t f = kMaxFragment;
  for (const Case& c : std::initializer_list<Case>{{{}},
                                                   {{0, 0, 0}},
                                                   {{1}},
                                                   {{40, 0, 2}},
                                                   {{251, 1, 1}},
                                                   {{f}},
                                                   {{f - 1, 1}},
                                                   {{f - 1, 2}},
                                                   {{60, f - 60, 1}},
                                                   {{3, f + 900, 17}},
                                                   {{f, f}},
                                                   {{100, 2 * f - 200, 5100}}}) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (std::size_t n : c.sizes) {
      parts.emplace_back(source.data() + at, n);
      at += n;
    }
    const std::string joined = source.substr(0, at);
    const auto pieces = frame_fragments(joined);
    const auto piece_parts = frame_fragments(parts);
    ASSERT_EQ(piece_parts.size(), pieces.size()) << at;
    Pair p;
    E2eChannel from_parts(p.p2h, p.h2p);
    // The phone's side joins them again, with and without room ahead.
    std::string opened, opened_after_lead(5, 'L');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool more = i + 1 < pieces.size();
      auto expected = p.host.seal_fragment(more, pieces[i]);
      ASSERT_TRUE(expected);
      // Made as a record is made in one piece, sealed in place.
      std::string payload(1, more ? '\x01' : '\x00');
      payload.append(pieces[i]);
      const std::string reference = test::phone_record(p.h2p, payload, i, kHostKeyId);
      EXPECT_TRUE(*expected == reference) << "text of " << at << " bytes, fragment " << i;
      // Filled with garbage first: nothing may rely on a zeroed buffer.
      std::string out(record_length(1 + pieces[i].size()), '\xa5');
      auto n = from_parts.seal_fragment_into(more, piece_parts[i],
                                             reinterpret_cast<std::uint8_t*>(out.data()));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, out.size());
      EXPECT_TRUE(out == *expected) << "text of " << at << " bytes, fragment " << i;
      std::string rejoined;
      for (auto piece : piece_parts[i]) rejoined += piece;
      EXPECT_TRUE(rejoined == pieces[i]) << "text of " << at << " bytes, fragment " << i;
      for (std::string* text : {&opened, &opened_after_lead})
        EXPECT_EQ(test::open_host_record_onto(p.h2p, out, i, *text), more ? '\x01' : '\x00');
    }
    EXPECT_TRUE(opened == joined) << at;
    EXPECT_TRUE(opened_after_lead == "LLLLL" + joined) << at;
    // A record that does not open leaves the text as it was.
    EXPECT_FALSE(test::open_host_record_onto(p.h2p, *p.host.seal_record("xyz"), 0, opened));
    EXPECT_TRUE(opened == joined) << at;
  }
  // Too large a piece is refused before anything is written, and the
  // counter stays.
  Pair p;
  const std::string big(kMaxPayload, 'a');
  const std::array<std::string_view, 1> too_large = {big};
  std::string out(16, 'q');
  auto refused = p.host.seal_fragment_into(false, too_large, reinterpret_cast<std::uint8_t*>(out.data()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2eError::kTooLarge);
  EXPECT_EQ(out, std::string(16, 'q'));
  EXPECT_EQ(p.host.counters().first, 0u);
}

// ---- with the Python phone ----

std::string read_file(const std::string& path) { return test::file_text(path); }

std::vector<std::string> read_records(const std::string& path) {
  const std::string data = read_file(path);
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= data.size();) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(data[at])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(data[at + 1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(data[at + 2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(data[at + 3])};
    out.push_back(data.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

void write_records(const std::string& path, const std::vector<std::string>& records) {
  std::string data;
  for (const auto& r : records) {
    const auto n = static_cast<std::uint32_t>(r.size());
    data += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
    data += r;
  }
  test::put_file(path, data);
}

// The bytes the phone fills payloads with.
std::string pattern(std::size_t n) {
  std::string block(251, '\0');
  for (int i = 0; i < 251; ++i) block[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  std::string out;
  while (out.size() < n) out += block;
  out.resize(n);
  return out;
}

TEST(E2eRecords, InteroperateWithThePythonPhone) {
  test::TempDir dir;
  Pair p;
  const std::string p2h = hex_lower(p.p2h.view());
  const std::string h2p = hex_lower(p.h2p.view());
  // Payload lengths around every padding step.
  std::vector<std::size_t> lengths = {0, 1, 252, 253, 508, 509, 16379, 16380, 16381, 20476, 20477,
                                      1048571, 1048572, 1048576};
  std::vector<std::string> args = {"seal", p2h, dir.file("in.rec")};
  for (auto n : lengths) args.push_back(std::to_string(n));
  auto sealed = phone(args);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  auto records = read_records(dir.file("in.rec"));
  ASSERT_EQ(records.size(), lengths.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto opened = p.host.open_record(records[i]);
    ASSERT_TRUE(opened) << lengths[i] << ": " << e2e_error_text(opened.error());
    EXPECT_EQ(*opened, pattern(lengths[i])) << lengths[i];
  }

  // A 3 MiB frame from the phone, in fragments.
  Pair f;
  auto frame_sealed = phone({"seal-frame", hex_lower(f.p2h.view()), dir.file("frame.rec"),
                             std::to_string(3 * 1048576)});
  ASSERT_EQ(frame_sealed.status, 0) << frame_sealed.err;
  E2eReassembly re;
  std::string frame;
  std::size_t steps = 0;
  for (const auto& r : read_records(dir.file("frame.rec"))) {
    auto payload = f.host.open_record(r);
    ASSERT_TRUE(payload) << e2e_error_text(payload.error());
    ++steps;
    if (re.add(*payload, frame) == E2eReassembly::Step::kFrame) break;
  }
  EXPECT_EQ(steps, 4u);
  EXPECT_EQ(frame, pattern(3 * 1048576));

  // The host's records opened by the phone: payloads and a 3 MiB frame.
  std::vector<std::string> out;
  std::vector<std::size_t> host_lengths = {0, 252, 253, 16380, 16381, 1048575};
  for (auto n : host_lengths) {
    auto r = p.host.seal_fragment(false, pattern(n));
    ASSERT_TRUE(r);
    out.push_back(*r);
  }
  const std::string big = pattern(3 * 1048576 + 5);
  auto pieces = frame_fragments(big);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto r = p.host.seal_fragment(i + 1 < pieces.size(), pieces[i]);
    ASSERT_TRUE(r);
    out.push_back(*r);
  }
  write_records(dir.file("out.rec"), out);
  auto opened = phone({"open", h2p, dir.file("out.rec")});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto result = json::parse_strict(opened.out);
  ASSERT_TRUE(result) << opened.out;
  const auto& frames = (*result)["frames"];
  ASSERT_EQ(frames.size(), host_lengths.size() + 1);
  for (std::size_t i = 0; i < host_lengths.size(); ++i) {
    EXPECT_EQ(frames[i]["length"], host_lengths[i]);
    EXPECT_EQ(frames[i]["sha256"], sha256_hex(pattern(host_lengths[i])));
  }
  EXPECT_EQ(frames.back()["length"], big.size());
  EXPECT_EQ(frames.back()["sha256"], sha256_hex(big));
  EXPECT_EQ((*result)["rest"], 0);
}

}  // namespace
}  // namespace quarlo
