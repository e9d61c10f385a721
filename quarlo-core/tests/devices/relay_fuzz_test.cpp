// Random, mutated and truncated texts against the two relay frame readers:
// nothing may crash, and nothing may allocate more than the text justifies.
// The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "devices/relay.h"
#include "support/alloc_probe.h"

namespace quarlo {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      R"({"type":"http_req","reqId":"r1","method":"GET","url":"/health","headers":{"a":"b","C":"d"},"body":"e30=","isBase64":true,"stream":false,"surface":null})",
      R"({"reqId":"r2","method":"POST","url":"/x?y=1","type":"http_req"})",
      R"({"type":"http_cancel","reqId":"r1"})",
      R"({"type":"ws_open","streamId":"s","url":"/ws","headers":{"sec-websocket-protocol":"sig.v1"}})",
      R"({"type":"ws_data","streamId":"s","data":"AAE=","isBinary":true})",
      R"({"type":"ws_close","streamId":"s","code":1000,"reason":"bye"})",
      R"({"type":"hello_ack","caps":["stream"]})",
      R"({"type":"ready","serverTime":"2025-01-01T00:00:00Z"})",
  };
  return s;
}

const std::string kAlphabet = "{}[]\":,0123456789.-+eEtrufalsn \\/u\"type";

// A mutated copy: bytes flipped, cut, dropped, repeated or inserted (some
// from JSON's own alphabet, so the mutants often still parse).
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
      case 4:
        s.insert(at, 1, kAlphabet[pick(rng, kAlphabet.size())]);
        break;
      default:
        if (at < s.size()) s[at] = kAlphabet[pick(rng, kAlphabet.size())];
        break;
    }
  }
  return s;
}

std::string random_text(Rng& rng) {
  std::string s(pick(rng, 200), '\0');
  for (auto& c : s) c = pick(rng, 2) ? kAlphabet[pick(rng, kAlphabet.size())]
                                     : static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(RelayFramesFuzz, ReadersOnRandomAndMutatedTexts) {
  Rng rng(0x4E1A7F4A3Eull);
  std::size_t read_ok = 0, refused = 0;
  {
    test::AllocProbe probe;
    for (int iter = 0; iter < 20000; ++iter) {
      const auto& seed = seeds()[pick(rng, seeds().size())];
      const std::string text = pick(rng, 4) == 0 ? random_text(rng) : mutate(rng, seed);
      auto inner = read_inner_frame(text);
      auto hub = read_hub_control(text);
      // No text is both a phone's frame and the hub's.
      ASSERT_FALSE(inner && hub) << text;
      (inner || hub) ? ++read_ok : ++refused;
    }
    // Texts of a few hundred bytes: nothing near a large buffer.
    EXPECT_LT(probe.largest(), 16u * 1024);
    EXPECT_LT(probe.peak(), 256u * 1024);
  }
  EXPECT_GT(read_ok, 500u);
  EXPECT_GT(refused, 5000u);
}

TEST(RelayFramesFuzz, DeepNestingIsRefusedNotRecursed) {
  for (std::size_t depth : {200u, 100000u}) {
    const std::string text = R"({"type":"http_req","reqId":"a","method":"GET","url":"/","headers":)" +
                             std::string(depth, '[') + std::string(depth, ']') + "}";
    auto f = read_inner_frame(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "recursion limit exceeded");
  }
}

}  // namespace
}  // namespace quarlo
