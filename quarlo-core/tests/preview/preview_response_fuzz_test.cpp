// Random and hostile answers against the body holder, the chunk scanner and
// the decoders: nothing may crash or trip a sanitizer, and memory never
// grows past the two limits (a held body, its decoded text) plus one read
// buffer, decompression bombs and announced sizes included. The seed is
// fixed so a failure repeats.
#include <gtest/gtest.h>
#include <zlib.h>

#include <brotli/encode.h>

#include <cstdio>
#include <random>
#include <thread>

#include "preview/preview_io.h"
#include "preview/preview_response.h"
#include "support/alloc_probe.h"
#include "support/preview_loop.h"

namespace quarlo {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

std::string random_bytes(Rng& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Chunked-looking text with random sizes, extensions, damage and trailers.
std::string random_chunked(Rng& rng) {
  static const char* kSizes[] = {"0", "1", "a", "+5", "F", "ffffffffffffffff", "10000000000000000",
                                 " 3 ", "3;x=y", "-1", "", "200001", "zz"};
  std::string s;
  const std::size_t chunks = pick(rng, 6);
  for (std::size_t i = 0; i < chunks; ++i) {
    s += kSizes[pick(rng, std::size(kSizes))];
    s += pick(rng, 4) ? "\r\n" : "\n";
    s += random_bytes(rng, pick(rng, 24));
    if (pick(rng, 2)) s += "\r\n";
  }
  if (pick(rng, 2)) s += "0\r\nT: 1\r\n\r\n";
  return s.substr(0, pick(rng, s.size() + 1));
}

std::string compress(std::string_view data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string brotli(std::string_view d) {
  std::string out(BrotliEncoderMaxCompressedSize(d.size()) + 64, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, d.size(),
                        reinterpret_cast<const std::uint8_t*>(d.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

constexpr std::size_t kSlack = 256 * 1024;

TEST(PreviewResponseFuzz, HeldBodiesAndTheChunkScannerTakeAnyBytes) {
  Rng rng(0x9109);
  for (int i = 0; i < 20000; ++i) {
    std::string held = pick(rng, 3) ? random_chunked(rng) : random_bytes(rng, pick(rng, 64));
    const bool chunked = pick(rng, 2) == 0;
    std::optional<std::uint64_t> length;
    if (pick(rng, 2)) length = pick(rng, 3) ? pick(rng, 80) : rng();
    const std::string copy = held;
    test::AllocProbe probe;
    auto r = take_held_body(held, chunked, length);
    if (r && !r->complete) {
      ASSERT_EQ(r->bytes, copy) << "a partial body is the bytes as held";
    }
    if (r && r->complete && !chunked) {
      ASSERT_EQ(r->bytes, copy.substr(0, *length));
    }
    if (r && r->complete && chunked) {
      ASSERT_LE(r->bytes.size(), copy.size());
    }
    ASSERT_LT(probe.largest(), copy.size() + 4096);

    ChunkedEndScanner scanner;
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < copy.size() && scanner.state() == ChunkedEndScanner::State::kMore) {
      const std::size_t n = 1 + pick(rng, 16);
      const std::string_view piece = std::string_view(copy).substr(at, n);
      const std::size_t took = scanner.feed(piece);
      ASSERT_LE(took, piece.size());
      if (scanner.state() == ChunkedEndScanner::State::kMore) {
        ASSERT_EQ(took, piece.size());
      }
      used += took;
      at += piece.size();
    }
    ASSERT_LE(used, copy.size());
    ASSERT_LT(probe.peak(), copy.size() + kMaxChunkLine + 4096);
  }
}

TEST(PreviewResponseFuzz, DecodersTakeAnyBytesAndStopAtTheLimit) {
  Rng rng(0xdec0de);
  const std::string text = "<html>" + std::string(3000, 'x') + "</html>";
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"gzip", compress(text, 16 + 15)}, {"deflate", compress(text, 15)},
      {"deflate", compress(text, -15)}, {"br", brotli(text)}};
  for (int i = 0; i < 4000; ++i) {
    auto [encoding, data] = valid[pick(rng, valid.size())];
    switch (pick(rng, 4)) {
      case 0:
        data = data.substr(0, pick(rng, data.size()));
        break;
      case 1:
        for (std::size_t k = 0, n = 1 + pick(rng, 4); k < n && !data.empty(); ++k)
          data[pick(rng, data.size())] = static_cast<char>(rng());
        break;
      case 2:
        data = random_bytes(rng, pick(rng, 200));
        break;
      default:
        break;
    }
    test::AllocProbe probe;
    auto out = decode_content(encoding, data);
    if (out) {
      ASSERT_LE(out->size(), kMaxHeldBody);
    }
    ASSERT_LT(probe.peak(), 2 * kMaxHeldBody + kSlack);
  }

  // Bombs: a few kilobytes that would decode to 64 MiB.
  const std::string zeros(64u << 20, '\0');
  for (auto [encoding, data] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", compress(zeros, 16 + 15)}, {"deflate", compress(zeros, 15)},
           {"deflate", compress(zeros, -15)}, {"br", brotli(zeros)}}) {
    test::AllocProbe probe;
    EXPECT_FALSE(decode_content(encoding, data)) << encoding;
    // The decoded text and the decoder's own window.
    EXPECT_LT(probe.peak(), 2 * kMaxHeldBody + kSlack) << encoding;
  }
}

TEST(PreviewResponseFuzz, ReadingRandomAnswersFromASocketStaysWithinTheLimit) {
  Rng rng(0xb0d1);
  test::PreviewLoop loop;
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n",
  };
  // A stream that keeps sending never makes the holder keep more than the
  // limit and one read.
  for (int i = 0; i < 24; ++i) {
    const std::string head = heads[pick(rng, heads.size())];
    std::string stream = pick(rng, 2) ? random_chunked(rng) : random_bytes(rng, pick(rng, 128));
    const bool endless = i % 3 == 0;
    auto ex = loop.strand();
    auto [upstream, peer] = loop.tcp_pair(ex);
    std::thread writer([&, fd = peer.get()] {
      write_all(fd, stream.data(), stream.size());
      if (!endless) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      const std::string filler(65536, 'f');
      while (write_all(fd, filler.data(), filler.size())) {
      }
    });
    std::size_t peak = 0;
    {
      test::AllocProbe probe;
      ResponseBody body = loop.run_on(ex, read_response_body(head, "", upstream));
      peak = probe.peak();
      EXPECT_LE(body.bytes.size(), kMaxHeldBody + kHoldReadSize);
    }
    boost::system::error_code ignored;
    upstream.close(ignored);
    ::shutdown(peer.get(), SHUT_RDWR);
    writer.join();
    // A held body, and once its room doubles, the room it had.
    EXPECT_LT(peak, 2 * kMaxHeldBody + kHoldReadSize + kSlack) << i;
    std::printf("[ info ] %s peak %zu\n", head.substr(17, 20).c_str(), peak);
  }
}

}  // namespace
}  // namespace quarlo
