// Random and mutated input against the two readers of the end-to-end
// channel that anyone reaching /e2e can feed: the handshake and the record
// opener. Nothing may crash, nothing may allocate beyond what the input
// justifies, and only well-formed input may pass. The seed is fixed so a
// failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "devices/e2e.h"
#include "lib/channel_crypto.h"
#include "lib/digest.h"
#include "support/alloc_probe.h"
#include "support/e2e_test_phone.h"

namespace quarlo {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

std::string random_bytes(Rng& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string mutate(Rng& rng, std::string s) {
  int rounds = 1 + static_cast<int>(pick(rng, 4));
  for (int i = 0; i < rounds; ++i) {
    std::size_t at = pick(rng, s.size() + 1);
    switch (pick(rng, 5)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << pick(rng, 8)));
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        s.erase(at, 1 + pick(rng, 16));
        break;
      case 3:
        s.insert(at, random_bytes(rng, 1 + pick(rng, 16)));
        break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(rng() & 0xFF);
        break;
    }
  }
  return s;
}

TEST(E2eFuzz, HandshakeOnRandomHellos) {
  Rng rng(0xE2E5EED1ull);
  const HostKey key(SecretKey::random());
  const E2eRandom random = [](std::uint8_t* out, std::size_t len) { random_fill(out, len); };
  std::uint8_t pub[32];
  const std::string secret(32, '\x5a');
  ASSERT_TRUE(x25519_public(reinterpret_cast<const std::uint8_t*>(secret.data()), pub));
  const std::string good = "\x01" + std::string(reinterpret_cast<char*>(pub), 32) + std::string(32, 'n');
  std::size_t answered = 0;
  test::AllocProbe probe;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string hello;
    switch (pick(rng, 3)) {
      case 0:
        hello = random_bytes(rng, pick(rng, 140));
        break;
      case 1:
        hello = "\x01" + random_bytes(rng, 64);  // random key: usually a valid point
        break;
      default:
        hello = mutate(rng, good);
        break;
    }
    auto hs = host_handshake(hello, "host-id", key, random);
    if (hs) {
      ++answered;
      ASSERT_EQ(hello.size(), kHelloLen);
      ASSERT_EQ(hello[0], '\x01');
      ASSERT_EQ(hs->reply.size(), kReplyLen);
    } else if (hello.size() != kHelloLen) {
      ASSERT_EQ(hs.error(), E2eError::kMalformed);
    }
  }
  EXPECT_LT(probe.largest(), 4096u);
  EXPECT_GT(answered, 500u);
}

TEST(E2eFuzz, OpenRecordOnRandomAndMutatedRecords) {
  Rng rng(0x5EA1ED0ull);
  const SecretKey p2h = SecretKey::random();
  const SecretKey h2p = SecretKey::random();
  auto phone_record = [&](std::string_view payload, std::uint64_t counter) {
    return test::phone_record(p2h, payload, counter);
  };
  const std::vector<std::string> seeds = {phone_record("", 0), phone_record("payload", 0),
                                          phone_record(std::string(300, 'p'), 0),
                                          phone_record(std::string(17000, 'q'), 0)};
  {
    E2eChannel check(p2h, h2p);
    ASSERT_TRUE(check.open_record(seeds[1]));
  }
  std::size_t opened = 0, refused = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string record;
    switch (pick(rng, 3)) {
      case 0:
        record = random_bytes(rng, pick(rng, 20000));
        break;
      case 1: {
        // Plausible headers in front of random bytes.
        record = random_bytes(rng, kMinRecordLen + pick(rng, 4000));
        record[0] = 1;
        record[1] = static_cast<char>(kPhoneKeyId);
        std::fill(record.begin() + 2, record.begin() + 10, '\0');
        break;
      }
      default:
        record = pick(rng, 8) == 0 ? seeds[pick(rng, seeds.size())]
                                   : mutate(rng, seeds[pick(rng, seeds.size())]);
        break;
    }
    E2eChannel ch(p2h, h2p);
    std::optional<Result<std::string, E2eError>> payload;
    {
      // One buffer the size of the record, and the cipher's own state.
      test::AllocProbe probe;
      payload.emplace(ch.open_record(record));
      ASSERT_LE(probe.largest(), record.size() + 4096) << record.size();
    }
    if (*payload) {
      ++opened;
      ASSERT_LE((*payload)->size(), kMaxPayload);
    } else {
      ++refused;
      // One failure poisons the channel.
      ASSERT_EQ(ch.open_record(seeds[0]).error(), E2eError::kPoisoned);
    }
  }
  EXPECT_GT(opened, 50u);
  EXPECT_GT(refused, 3000u);
}

}  // namespace
}  // namespace quarlo
