// Pictures in memory: PNG and JPEG decoded to 8-bit RGB, scaled down by
// area averaging, and encoded as JPEG, all in-process (libpng, libjpeg-turbo).
// Screenshots and device mirrors go through here before they reach a phone.
//
// Bounds: a picture wider or taller than kMaxPictureSide pixels, or larger
// than kMaxPicturePixels, is refused from its header, before anything the
// size of the picture is allocated, since the bytes come from outside
// programs and devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo {

inline constexpr std::uint32_t kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = 64ull * 1024 * 1024;
inline constexpr int kJpegQuality = 80;

enum class PictureType { kPng, kJpeg };
// By the bytes' signature; nothing for anything else.
std::optional<PictureType> picture_type(std::string_view bytes);
// "image/png" or "image/jpeg".
std::string_view picture_content_type(PictureType type);

// Rows of width * 3 bytes, red, green, blue.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// A PNG or JPEG picture; anything else, a damaged picture or one beyond the
// bounds fails with a reason.
Result<RgbPicture> decode_picture(std::string_view bytes);

// The picture with its longest side brought to at most `longest` pixels,
// each new pixel the average of the area it covers; never scaled up.
RgbPicture downscale_picture(const RgbPicture& picture, std::uint32_t longest);

// JPEG bytes of the picture.
Result<std::string> encode_jpeg(const RgbPicture& picture, int quality = kJpegQuality);

// Decode, scale the longest side to at most `longest`, encode as JPEG.
Result<std::string> picture_to_jpeg(std::string_view bytes, std::uint32_t longest);

}  // namespace quarlo
