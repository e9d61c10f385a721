#include "lib/char_class.h"

#include <utf8proc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/regex.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr std::size_t kBlockBits = 8;  // 256 characters per block
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
constexpr std::size_t kBlocks = (kLastCodePoint + 1) / kBlockSize;

enum : std::uint8_t { kAlpha = 1, kNumeric = 2 };

// Blocks are filled on first use: most text stays in a handful of them, and
// filling one asks the regular-expression engine (utf8proc has no Alphabetic
// property) about 256 characters at once. A filled block is never freed.
using BlockBits = std::array<std::uint8_t, kBlockSize>;
std::atomic<const BlockBits*> g_blocks[kBlocks];
std::mutex g_fill_mu;

bool is_numeric_category(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

const BlockBits* fill(char32_t first) {
  // Never destroyed: a detached thread may still ask while the process exits.
  static const Regex* alphabetic = new Regex(R"(\p{Alphabetic})");
  // The block's characters, one each; surrogates have no UTF-8 form and
  // stand as U+FFFD (not alphabetic) with their own offset kept.
  auto* bits = new BlockBits{};
  std::string text;
  std::array<std::size_t, kBlockSize + 1> starts{};
  for (std::size_t k = 0; k < kBlockSize; ++k) {
    char32_t c = first + static_cast<char32_t>(k);
    starts[k] = text.size();
    append_utf8(text, c);
    (*bits)[k] = is_numeric_category(c) ? kNumeric : 0;
  }
  starts[kBlockSize] = text.size();
  std::size_t k = 0;
  for (auto [offset, len] : alphabetic->find_all(text)) {
    while (k < kBlockSize && starts[k] < offset) ++k;
    if (k < kBlockSize && starts[k] == offset) {
      char32_t c = first + static_cast<char32_t>(k);
      if (c < 0xD800 || c > 0xDFFF) (*bits)[k] |= kAlpha;
    }
  }
  return bits;
}

std::uint8_t classify(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kAlpha;
    return c >= '0' && c <= '9' ? kNumeric : 0;
  }
  if (c > kLastCodePoint) return 0;
  auto& slot = g_blocks[c >> kBlockBits];
  const BlockBits* bits = slot.load(std::memory_order_acquire);
  if (!bits) {
    std::lock_guard lock(g_fill_mu);
    bits = slot.load(std::memory_order_relaxed);
    if (!bits) {
      bits = fill(c & ~static_cast<char32_t>(kBlockSize - 1));
      slot.store(bits, std::memory_order_release);
    }
  }
  return (*bits)[c & (kBlockSize - 1)];
}

}  // namespace

bool is_alphabetic(char32_t c) { return (classify(c) & kAlpha) != 0; }

bool is_numeric(char32_t c) { return (classify(c) & kNumeric) != 0; }

bool has_alphabetic(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
      ++i;
      continue;
    }
    if (auto c = utf8_decode_at(utf8, i); c && is_alphabetic(*c)) return true;
  }
  return false;
}

}  // namespace quarlo
