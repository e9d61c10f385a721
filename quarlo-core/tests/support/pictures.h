// Test pictures: PNG files written with libpng's own writer and JPEG files
// with libjpeg, in one colour or a gradient, and a PNG header that claims
// any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A picture of one colour, or (gradient) red growing from left to right
// and green from top to bottom.
std::string png_picture(std::uint32_t width, std::uint32_t height, Rgb colour,
                        bool gradient = false);
// A PNG of the pixels given, three bytes (red, green, blue) each, row by row.
std::string png_of_rgb(std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgb);
std::string jpeg_picture(std::uint32_t width, std::uint32_t height, Rgb colour,
                         bool gradient = false);
// A PNG signature and an IHDR chunk (with its CRC) declaring the size, and
// nothing after it.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

}  // namespace quarlo::test
