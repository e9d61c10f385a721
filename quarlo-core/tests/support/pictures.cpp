#include "support/pictures.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "lib/picture.h"

namespace quarlo::test {
namespace {

std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, Rgb c, bool gradient) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = gradient ? static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1)) : c.r;
      p[1] = gradient ? static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1)) : c.g;
      p[2] = c.b;
    }
  return rgb;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

std::string png_picture(std::uint32_t width, std::uint32_t height, Rgb colour, bool gradient) {
  return png_of_rgb(width, height, pixels(width, height, colour, gradient));
}

std::string png_of_rgb(std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgb) {
  EXPECT_EQ(rgb.size(), static_cast<std::size_t>(width) * height * 3);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr))
      << image.message;
  out.resize(size);
  return out;
}

std::string jpeg_picture(std::uint32_t width, std::uint32_t height, Rgb colour, bool gradient) {
  RgbPicture p{width, height, pixels(width, height, colour, gradient)};
  auto jpeg = encode_jpeg(p, 90);
  EXPECT_TRUE(jpeg) << (jpeg ? "" : jpeg.error());
  return jpeg ? *jpeg : std::string();
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  put_be32(chunk, width);
  put_be32(chunk, height);
  chunk += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  put_be32(out, 13);
  out += chunk;
  put_be32(out, static_cast<std::uint32_t>(
                    ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return out;
}

}  // namespace quarlo::test
