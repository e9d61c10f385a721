#include "lib/encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/session_id.h"
#include "support/test_support.h"
#include "support/without_avx2.h"

namespace quarlo {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  Bytes data;
  for (int len = 0; len < 70; ++len) {
    auto std_text = base64_encode(data);
    auto url_text = base64url_encode(data);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(std_text), data) << std_text;
    EXPECT_EQ(base64url_decode(url_text), data) << url_text;
    data.push_back(static_cast<uint8_t>(len * 37 + 250));
  }
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  EXPECT_EQ(base64url_encode(to_bytes("\xfb\xff")), "-_8");
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm9v=",
                          "Zm-v", "Zm_v", "Z", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Padding, the other alphabet, stray bits and impossible lengths.
  for (const char* bad : {"Zg==", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zm9v="}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_decode("Zg=="), to_bytes("f"));
  EXPECT_EQ(base64url_decode("Zm8"), to_bytes("fo"));
}

// Base64 one bit at a time, as RFC 4648 describes it, for comparing.
std::string base64_by_bits(const Bytes& data, std::string_view alphabet, bool pad) {
  std::string out;
  for (std::size_t bit = 0; bit < data.size() * 8; bit += 6) {
    unsigned v = 0;
    for (std::size_t k = bit; k < bit + 6; ++k)
      v = v << 1 | (k < data.size() * 8 ? (data[k / 8] >> (7 - k % 8)) & 1u : 0u);
    out.push_back(alphabet[v]);
  }
  while (pad && out.size() % 4) out.push_back('=');
  return out;
}

// Runs a check once on each code Base64 has here: the wide one (where the
// processor has it) and the portable tables.
struct Base64Path {
  const char* name;
  bool portable;
};
constexpr Base64Path kBase64Paths[] = {{"best available code", false}, {"portable tables", true}};

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Base64, TableCodecsMatchTheBitwiseDefinitionAtEveryLengthAndOffset) {
  Bytes all(3 << 10);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 131 + i / 256 * 7);
  // Every length up to a few of the wide steps (6 bytes, 24 bytes with 28
  // readable; 8 and 32 characters with 12 more), around each boundary,
  // from unaligned starts, then a MiB-sized body.
  std::vector<std::size_t> lengths = {255, 256, 257, 1000, 3000};
  for (std::size_t len = 0; len <= 100; ++len) lengths.push_back(len);
  for (const auto& path : kBase64Paths) {
    SCOPED_TRACE(path.name);
    const test::WithoutAvx2 portable(path.portable);
    for (std::size_t len : lengths) {
      for (std::size_t offset : {0, 1, 3}) {
        const Bytes data(all.begin() + static_cast<std::ptrdiff_t>(offset),
                         all.begin() + static_cast<std::ptrdiff_t>(offset + std::min(len, all.size() - 3)));
        SCOPED_TRACE(testing::Message() << "length " << data.size() << " offset " << offset);
        const std::string std_text = base64_by_bits(data, kStdAlphabet, true);
        const std::string url_text = base64_by_bits(data, kUrlAlphabet, false);
        EXPECT_EQ(base64_encode(data), std_text);
        EXPECT_EQ(base64url_encode(data), url_text);
        EXPECT_EQ(base64_decode(std_text), data);
        EXPECT_EQ(base64url_decode(url_text), data);
      }
    }
    Bytes big(1 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::string big_text = base64_by_bits(big, kStdAlphabet, true);
    EXPECT_EQ(base64_encode(big), big_text);
    EXPECT_EQ(base64_decode(big_text), big);
  }
}

TEST(Base64, OneForeignCharacterAnywhereIsRefused) {
  // 132 characters without padding: three whole wide steps of 32 and the
  // narrow steps after them.
  const Bytes bytes(99, 0xa7);
  struct Case {
    const char* name;
    std::string_view alphabet;
    std::string (*encode)(const Bytes&);
    std::optional<Bytes> (*decode)(std::string_view);
  };
  const Case cases[] = {
      {"standard", kStdAlphabet, [](const Bytes& b) { return base64_encode(b); }, base64_decode},
      {"url", kUrlAlphabet, [](const Bytes& b) { return base64url_encode(b); }, base64url_decode}};
  for (const auto& path : kBase64Paths) {
    SCOPED_TRACE(path.name);
    const test::WithoutAvx2 portable(path.portable);
    for (const auto& c : cases) {
      const std::string good = c.encode(bytes);
      ASSERT_EQ(good.size(), 132u);
      ASSERT_EQ(c.decode(good), bytes) << c.name;
      // Every byte at every place: refused unless it is in the alphabet ("="
      // too: the bits before any place it could pad are not zero here),
      // and then the text still decodes to what encodes back to it.
      for (std::size_t at = 0; at < good.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string text = good;
          text[at] = static_cast<char>(b);
          const auto decoded = c.decode(text);
          const bool in_alphabet = c.alphabet.find(static_cast<char>(b)) != std::string_view::npos;
          ASSERT_EQ(decoded.has_value(), in_alphabet)
              << c.name << " at " << at << " byte " << b;
          if (decoded) {
            ASSERT_EQ(c.encode(*decoded), text) << c.name << " at " << at << " byte " << b;
          }
        }
      }
    }
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Percent, OneSegmentKeepsTheUnreservedAndEscapesTheRestInUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a%2Fb"}, {"\xC3\xA9", "%C3%A9"}, {"a b", "a%20b"}, {"A-z_0.~", "A-z_0.~"},
      {"", ""},         {"%?#", "%25%3F%23"},   {"\x7F", "%7F"}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(percent_encode_segment(text), want) << text;
    EXPECT_EQ(percent_decode(want), text) << text;
  }
}

TEST(Digest, Sha256AndRandomIds) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = random_id(), b = random_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
}

TEST(Digest, Sha256FileEqualsTheDigestOfTheBytes) {
  test::TempDir dir;
  // Sizes around the read size, around 64 KiB (from where a digest of bytes
  // in memory is OpenSSL's, of a file still libsodium's), and 100 MB of
  // random bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kFileDigestChunk - 1, kFileDigestChunk,
                           kFileDigestChunk + 1, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    if (size) random_fill(bytes.data(), size);
    const std::string path = dir.file("data");
    test::put_file(path, bytes);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto digest = sha256_file(fd.get());
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_digest(bytes));
  }
}

TEST(Digest, Sha256FileReadsFromTheOffsetToTheEndAndReportsReadErrors) {
  test::TempDir dir;
  test::put_file(dir.file("data"), "skip:rest");
  UniqueFd fd(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(sha256_file(fd.get()).value(), sha256_digest("rest"));

  // A pipe hands the bytes over in pieces of any size.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::string sent(3 * kFileDigestChunk + 17, 'p');
  std::jthread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 1000)
      (void)write_all(pipe->write.get(), sent.data() + at, std::min<std::size_t>(1000, sent.size() - at));
    pipe->write.reset();
  });
  auto piped = sha256_file(pipe->read.get());
  writer.join();
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_EQ(*piped, sha256_digest(sent));

  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto failed = sha256_file(folder.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), errno_text(EISDIR));
}

TEST(SessionId, AcceptsOnlyTheSmallAlphabet) {
  EXPECT_TRUE(is_valid_session_id("a"));
  EXPECT_TRUE(is_valid_session_id("Ab-9_z"));
  EXPECT_TRUE(is_valid_session_id(std::string(64, 'x')));
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("a/b"),
                          std::string("a b"), std::string("a.b"), std::string(".."),
                          std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarlo
