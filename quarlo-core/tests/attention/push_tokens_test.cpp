// The push-token file (`push-tokens.json`): its written form, the length
// limits, one entry per token and per device, the three ways of removing
// tokens, reading every kind of file, and changes made at once.
#include "attention/push_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/home.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kTok = "tok_aaaaaaaaaaaaaaaaaaaa";  // 24 bytes

PushToken tok(std::string token, std::string platform, std::optional<std::string> device) {
  return PushToken{std::move(token), std::move(platform), std::move(device)};
}

std::vector<PushToken> stored() {
  std::lock_guard lock(push_tokens_lock());
  return load_push_tokens();
}

TEST(PushTokens, WrittenPrettyInDeclaredOrderWithoutANewlineAtTheEnd) {
  test::TempHome home;
  ASSERT_EQ(register_push_token(kTok, "ios", std::string("d1")).value(), 1u);
  ASSERT_EQ(register_push_token("tok_bbbbbbbbbbbbbbbbbbbb", "android", std::nullopt).value(), 2u);
  EXPECT_EQ(test::file_text(push_tokens_path()),
            "[\n"
            "  {\n"
            "    \"token\": \"tok_aaaaaaaaaaaaaaaaaaaa\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"deviceId\": \"d1\"\n"
            "  },\n"
            "  {\n"
            "    \"token\": \"tok_bbbbbbbbbbbbbbbbbbbb\",\n"
            "    \"platform\": \"android\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(test::file_mode(push_tokens_path()), 0600u);
}

TEST(PushTokens, OnlyTokensOfTwentyTo4096BytesAreStoredAsSent) {
  test::TempHome home;
  struct Case {
    std::string token;
    bool stored;
  } cases[] = {
      {std::string(19, 't'), false},
      {std::string(20, 't'), true},
      {std::string(4096, 't'), true},
      {std::string(4097, 't'), false},
      {"  " + std::string(20, 'w') + "\t", true},  // white space is part of it
  };
  for (const auto& c : cases) {
    auto r = register_push_token(c.token, "ios", std::nullopt);
    EXPECT_EQ(bool(r), c.stored) << c.token.size();
    if (!r) {
      EXPECT_EQ(r.error(), "invalid push token");
      continue;
    }
    EXPECT_EQ(stored().back().token, c.token);
  }
  EXPECT_EQ(stored().size(), 3u);
}

TEST(PushTokens, OneEntryPerTokenAndPerDeviceNewestLast) {
  test::TempHome home;
  const std::string a(20, 'a'), b(20, 'b'), c(20, 'c'), d(20, 'd');
  register_push_token(a, "ios", std::string("d1")).value();
  register_push_token(b, "ios", std::nullopt).value();
  register_push_token(c, "ios", std::nullopt).value();
  // The same token again: moved to the end, newer platform and device, the
  // count unchanged.
  EXPECT_EQ(register_push_token(a, "android", std::string("d2")).value(), 3u);
  EXPECT_EQ(stored(),
            (std::vector<PushToken>{tok(b, "ios", std::nullopt), tok(c, "ios", std::nullopt),
                                    tok(a, "android", "d2")}));
  // A device's second token replaces its first; tokens without a device stay.
  EXPECT_EQ(register_push_token(d, "ios", std::string("d2")).value(), 3u);
  EXPECT_EQ(stored(), (std::vector<PushToken>{tok(b, "ios", std::nullopt),
                                              tok(c, "ios", std::nullopt), tok(d, "ios", "d2")}));
}

TEST(PushTokens, RemovingByTokenByOwnerAndByDevice) {
  test::TempHome home;
  const std::string a(20, 'a'), b(20, 'b'), c(20, 'c');

  // Removing from a missing file creates it empty.
  remove_push_token(a);
  EXPECT_EQ(test::file_text(push_tokens_path()), "[]");

  register_push_token(a, "ios", std::string("d1")).value();
  register_push_token(b, "ios", std::nullopt).value();
  register_push_token(c, "ios", std::string("D1")).value();

  // A device drops only its own token or one that belongs to nobody.
  remove_device_push_token(a, "d2");
  remove_device_push_token(c, "d1");
  EXPECT_EQ(stored().size(), 3u);
  remove_device_push_token(b, "d2");
  EXPECT_EQ(stored(), (std::vector<PushToken>{tok(a, "ios", "d1"), tok(c, "ios", "D1")}));

  // A device's revocation: byte-for-byte ids, ownerless tokens stay.
  register_push_token(b, "ios", std::nullopt).value();
  EXPECT_EQ(remove_push_tokens_of_device("d1"), 1u);
  EXPECT_EQ(stored(), (std::vector<PushToken>{tok(c, "ios", "D1"), tok(b, "ios", std::nullopt)}));
  // Nothing of the device left: the file is not written.
  test::put_file(push_tokens_path(), R"([{"token":")" + c + R"(","platform":"ios"}])");
  EXPECT_EQ(remove_push_tokens_of_device("d1"), 0u);
  EXPECT_EQ(test::file_text(push_tokens_path()), R"([{"token":")" + c + R"(","platform":"ios"}])");

  // The dead token the cloud reports goes whoever holds it; the file is
  // rewritten even when it was not there.
  remove_push_token(c);
  EXPECT_EQ(test::file_text(push_tokens_path()), "[]");
}

TEST(PushTokens, ReadingIsLenientAboutLayoutAndStrictAboutEntries) {
  test::TempHome home;
  const std::string a(20, 'a');
  struct Case {
    std::string text;
    std::vector<PushToken> want;
  } cases[] = {
      {"  [ ]\n", {}},
      {R"([{"token": ")" + a + R"(", "platform": "ios", "deviceId": null, "extra": 1}])",
       {tok(a, "ios", std::nullopt)}},
      {"\n[{\"platform\": \"x\", \"token\": \"" + a + "\"}]  ", {tok(a, "x", std::nullopt)}},
      {R"([{"token": ")" + a + R"("}])", {}},  // no platform
      {R"([{"token": ")" + a + R"(", "platform": 7}])", {}},
      {R"([{"token": ")" + a + R"(", "platform": "ios", "deviceId": 7}])", {}},
      {"{", {}},
      {"[] x", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    test::put_file(push_tokens_path(), c.text);
    EXPECT_EQ(stored(), c.want) << c.text;
  }
}

TEST(PushTokens, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
  test::TempHome home;
  const std::string a(20, 'a');
  test::put_file(push_tokens_path(), "{");
  CaptureStderr();
  EXPECT_EQ(register_push_token(a, "ios", std::string("d1")).value(), 1u);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(test::damaged_copies(push_tokens_path()), std::vector<std::string>{"{"});
  EXPECT_NE(err.find("push: " + push_tokens_path() + " is damaged"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(stored(), (std::vector<PushToken>{tok(a, "ios", "d1")}));

  // A null device id is written back without the key.
  test::put_file(push_tokens_path(),
                 R"([{"token": ")" + a + R"(", "platform": "ios", "deviceId": null}])");
  remove_push_token("not-stored-at-all-xxxx");
  EXPECT_EQ(test::file_text(push_tokens_path()),
            "[\n  {\n    \"token\": \"" + a + "\",\n    \"platform\": \"ios\"\n  }\n]");
}

TEST(PushTokens, TokensRegisteredAtOnceAreAllKept) {
  test::TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([i] {
      auto n = register_push_token("token-of-device-" + std::to_string(1000 + i), "ios",
                                   "d" + std::to_string(i));
      EXPECT_TRUE(n);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(push_token_count(), 50u);
}

}  // namespace
}  // namespace quarlo
