// The picture layer: PNG and JPEG decoded to RGB, area-averaging downscale,
// JPEG encoding, and the size bounds checked from the header before any
// allocation of the picture's size.
#include "lib/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/alloc_probe.h"
#include "support/pictures.h"

namespace quarlo {
namespace {

TEST(Picture, TypesBySignature) {
  EXPECT_EQ(picture_type(test::png_picture(2, 2, {1, 2, 3})), PictureType::kPng);
  EXPECT_EQ(picture_type(test::jpeg_picture(2, 2, {1, 2, 3})), PictureType::kJpeg);
  EXPECT_EQ(picture_type("GIF89a"), std::nullopt);
  EXPECT_EQ(picture_type(""), std::nullopt);
  EXPECT_EQ(picture_type("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(picture_content_type(PictureType::kPng), "image/png");
  EXPECT_EQ(picture_content_type(PictureType::kJpeg), "image/jpeg");
}

TEST(Picture, DecodesBothKinds) {
  auto png = decode_picture(test::png_picture(3, 2, {10, 200, 30}));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->rgb, (std::vector<std::uint8_t>{10, 200, 30, 10, 200, 30, 10, 200, 30,
                                                 10, 200, 30, 10, 200, 30, 10, 200, 30}));
  auto jpeg = decode_picture(test::jpeg_picture(16, 8, {10, 200, 30}));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  EXPECT_NEAR(jpeg->rgb[0], 10, 4);
  EXPECT_NEAR(jpeg->rgb[1], 200, 4);
}

TEST(Picture, BrokenPicturesFailWithAReason) {
  const std::string png = test::png_picture(20, 20, {1, 2, 3});
  const std::string jpeg = test::jpeg_picture(20, 20, {1, 2, 3});
  for (const std::string& bad : {std::string("garbage"), png.substr(0, png.size() / 2),
                                 jpeg.substr(0, 20), std::string("\xFF\xD8\xFF\xE0", 4)}) {
    auto r = decode_picture(bad);
    EXPECT_FALSE(r) << bad.size();
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Picture, SizesBeyondTheBoundsAreRefusedFromTheHeader) {
  struct Case {
    std::uint32_t w, h;
    bool refused;
  };
  for (const Case& c : {Case{100000, 100000, true}, Case{16385, 1, true}, Case{1, 16385, true},
                        Case{16384, 4097, true}, Case{0, 5, true}}) {
    test::AllocProbe probe;
    auto r = decode_picture(test::png_header_only(c.w, c.h));
    EXPECT_FALSE(r) << c.w << "x" << c.h;
    // Nothing near the picture's size was asked for.
    EXPECT_LT(probe.largest(), 1u << 20) << c.w << "x" << c.h;
  }
  // Within the bounds, the same header is read until its data is missing.
  auto inside = decode_picture(test::png_header_only(16, 16));
  EXPECT_FALSE(inside);
  if (!inside) {
    EXPECT_EQ(inside.error().find("too large"), std::string::npos) << inside.error();
  }
}

TEST(Picture, DownscaleKeepsTheLongestSideAtMostAndNeverScalesUp) {
  struct Case {
    std::uint32_t w, h, longest, nw, nh;
  };
  for (const Case& c : {Case{1080, 2400, 820, 369, 820}, Case{1170, 2532, 820, 379, 820},
                        Case{2400, 1080, 820, 820, 369}, Case{800, 600, 820, 800, 600},
                        Case{1600, 1000, 1200, 1200, 750}, Case{5000, 1, 100, 100, 1}}) {
    RgbPicture p{c.w, c.h, std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h * 3, 7)};
    auto s = downscale_picture(p, c.longest);
    EXPECT_EQ(s.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(s.rgb.size(), static_cast<std::size_t>(s.width) * s.height * 3);
    EXPECT_EQ(s.rgb[0], 7);
  }
}

TEST(Picture, DownscaleAveragesTheAreaEachPixelCovers) {
  // Four columns black, white, black, white scaled to two: each pixel covers
  // one black and one white.
  RgbPicture p{4, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}};
  auto half = downscale_picture(p, 2);
  EXPECT_EQ(half.rgb, (std::vector<std::uint8_t>{128, 128, 128, 128, 128, 128}));
  // Three columns to two: the middle column is split between both.
  RgbPicture q{3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  auto two = downscale_picture(q, 2);
  EXPECT_EQ(two.rgb, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));
}

// Every new pixel against the average of the area it covers, worked out in
// double precision pixel by pixel, for ratios whole and broken, on noise.
TEST(Picture, DownscaleMatchesTheExactAreaAverageOnEveryPixel) {
  struct Case {
    std::uint32_t w, h, longest;
  };
  for (const Case& c : {Case{1080, 2400, 820}, Case{97, 61, 40}, Case{64, 64, 32},
                        Case{300, 7, 299}, Case{5, 400, 3}, Case{1280, 800, 1200}}) {
    RgbPicture p{c.w, c.h, std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h * 3)};
    std::uint32_t seed = c.w * 31 + c.h;
    for (auto& v : p.rgb) {
      seed = seed * 1664525 + 1013904223;
      v = static_cast<std::uint8_t>(seed >> 24);
    }
    const RgbPicture s = downscale_picture(p, c.longest);
    ASSERT_EQ(s.rgb.size(), static_cast<std::size_t>(s.width) * s.height * 3);
    const double sx = static_cast<double>(c.w) / s.width, sy = static_cast<double>(c.h) / s.height;
    int wrong = 0;
    for (std::uint32_t y = 0; y < s.height && wrong < 3; ++y)
      for (std::uint32_t x = 0; x < s.width && wrong < 3; ++x)
        for (int k = 0; k < 3; ++k) {
          const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
          double sum = 0;
          for (auto yy = static_cast<std::uint32_t>(y0); yy < c.h && yy < y1; ++yy)
            for (auto xx = static_cast<std::uint32_t>(x0); xx < c.w && xx < x1; ++xx) {
              const double cover = (std::min<double>(x1, xx + 1) - std::max<double>(x0, xx)) *
                                   (std::min<double>(y1, yy + 1) - std::max<double>(y0, yy));
              sum += cover * p.rgb[(static_cast<std::size_t>(yy) * c.w + xx) * 3 + k];
            }
          const double exact = sum / ((x1 - x0) * (y1 - y0));
          const int got = s.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3 + k];
          if (std::abs(got - exact) > 0.51) {
            ++wrong;
            ADD_FAILURE() << c.w << "x" << c.h << " to " << c.longest << ": pixel " << x << ","
                          << y << " channel " << k << " is " << got << ", exactly " << exact;
          }
        }
  }
}

TEST(Picture, ToJpegScalesAndEncodes) {
  // A JPEG at least twice the size asked for is decoded at a fraction of
  // its size first: the sizes and the gradient must come out the same.
  struct Case {
    const char* name;
    std::string in;
    std::uint32_t longest, nw, nh;
  };
  const std::vector<Case> cases = {
      {"PNG", test::png_picture(1080, 2400, {0, 0, 0}, true), 820, 369, 820},
      {"JPEG, a half", test::jpeg_picture(1170, 2532, {0, 0, 0}, true), 820, 379, 820},
      {"JPEG, an eighth", test::jpeg_picture(2400, 1601, {0, 0, 0}, true), 300, 300, 200},
      {"JPEG, whole", test::jpeg_picture(1000, 700, {0, 0, 0}, true), 820, 820, 574},
  };
  for (const auto& c : cases) {
    auto out = picture_to_jpeg(c.in, c.longest);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    ASSERT_EQ(picture_type(*out), PictureType::kJpeg) << c.name;
    auto back = decode_picture(*out);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(back->width, c.nw) << c.name;
    EXPECT_EQ(back->height, c.nh) << c.name;
    // The gradient survives: red grows to the right, green downwards.
    const std::size_t last_column = (c.nw - 1) * 3;
    const std::size_t last_row = static_cast<std::size_t>(c.nh - 1) * c.nw * 3;
    EXPECT_LT(back->rgb[0], 20) << c.name;
    EXPECT_GT(back->rgb[last_column], 235) << c.name;
    EXPECT_GT(back->rgb[last_row + 1], 235) << c.name;
  }
  EXPECT_FALSE(picture_to_jpeg("not a picture", 820));
}

}  // namespace
}  // namespace quarlo
