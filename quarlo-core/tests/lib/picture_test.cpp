// The picture layer: PNG and JPEG decoded to RGB, area-averaging downscale,
// JPEG encoding, and the size bounds checked from the header before any
// allocation of the picture's size.
#include "lib/picture.h"

#include <gtest/gtest.h>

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

TEST(Picture, ToJpegScalesAndEncodes) {
  auto out = picture_to_jpeg(test::png_picture(1080, 2400, {0, 0, 0}, true), 820);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(picture_type(*out), PictureType::kJpeg);
  auto back = decode_picture(*out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 369u);
  EXPECT_EQ(back->height, 820u);
  // The gradient survives: red grows to the right.
  EXPECT_LT(back->rgb[0], 20);
  EXPECT_GT(back->rgb[(368) * 3], 235);
  EXPECT_FALSE(picture_to_jpeg("not a picture", 820));
}

}  // namespace
}  // namespace quarlo
