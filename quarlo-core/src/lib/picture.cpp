#include "lib/picture.h"

#include <png.h>
#include <setjmp.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>

namespace quarlo {
namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::optional<std::string> check_bounds(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return "the picture is empty";
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPicturePixels)
    return "the picture is too large (" + std::to_string(width) + "x" + std::to_string(height) + ")";
  return std::nullopt;
}

Result<RgbPicture> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("not a readable PNG picture (") + image.message + ")");
  if (auto refused = check_bounds(image.width, image.height)) {
    png_image_free(&image);
    return fail(*refused);
  }
  image.format = PNG_FORMAT_RGB;
  RgbPicture p;
  p.width = image.width;
  p.height = image.height;
  // Zeroed: a picture with transparency is laid over black.
  p.rgb.assign(static_cast<std::size_t>(PNG_IMAGE_SIZE(image)), 0);
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("not a readable PNG picture (" + why + ")");
  }
  return p;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the decoder or encoder, which then cleans up. No object with
// a destructor lives across the jump.
struct JpegError {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  jmp_buf back;
  char message[JMSG_LENGTH_MAX];

  jpeg_error_mgr* install() {
    jpeg_std_error(&mgr);
    mgr.error_exit = [](j_common_ptr cinfo) {
      auto* err = reinterpret_cast<JpegError*>(cinfo->err);
      (*cinfo->err->format_message)(cinfo, err->message);
      longjmp(err->back, 1);
    };
    mgr.output_message = [](j_common_ptr) {};  // warnings are not reported
    message[0] = 0;
    return &mgr;
  }
};

// Decodes into `out` (already empty); false with `why` filled on failure.
// A picture whose longest side is at least twice `at_least` is decoded
// at a half, quarter or eighth of its size, its longest side still at least
// `at_least` (0: full size): the decoder then skips most of its work.
bool decode_jpeg_into(const std::string_view bytes, RgbPicture& out, std::string& why,
                      std::uint32_t at_least = 0, std::uint32_t* full_width = nullptr,
                      std::uint32_t* full_height = nullptr) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = err.install();
  if (setjmp(err.back)) {
    jpeg_destroy_decompress(&cinfo);
    why = std::string("not a readable JPEG picture (") + err.message + ")";
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (auto refused = check_bounds(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    why = *refused;
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  if (full_width) *full_width = cinfo.image_width;
  if (full_height) *full_height = cinfo.image_height;
  if (at_least > 0) {
    const std::uint32_t side = std::max(cinfo.image_width, cinfo.image_height);
    unsigned denom = 8;
    while (denom > 1 && side / denom < at_least) denom /= 2;
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
  }
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encode_jpeg_into(const RgbPicture& p, int quality, unsigned char*& buf, unsigned long& size,
                      std::string& why) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = err.install();
  if (setjmp(err.back)) {
    jpeg_destroy_compress(&cinfo);
    why = std::string("could not encode a JPEG picture (") + err.message + ")";
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = p.width;
  cinfo.image_height = p.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(p.rgb.data()) +
                   static_cast<std::size_t>(cinfo.next_scanline) * p.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// For each new pixel along one axis, the source pixels it covers and how
// much of each: new pixel i covers [i * scale, (i + 1) * scale).
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;  // of first, first + 1, ...; they sum to 1
};

std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
  std::vector<Span> out(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double a = i * scale, b = std::min<double>(from, (i + 1) * scale);
    auto first = static_cast<std::uint32_t>(a);
    auto last = std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(b)) - 1);
    Span& s = out[i];
    s.first = first;
    for (std::uint32_t k = first; k <= last; ++k) {
      const double cover = std::min<double>(b, k + 1) - std::max<double>(a, k);
      s.weights.push_back(static_cast<float>(cover / (b - a)));
    }
  }
  return out;
}

// An average of bytes (never negative) rounded half up to a byte.
std::uint8_t to_byte(float v) {
  const float r = v + 0.5f;
  return r >= 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

}  // namespace

std::optional<PictureType> picture_type(std::string_view bytes) {
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0)
    return PictureType::kPng;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return PictureType::kJpeg;
  return std::nullopt;
}

std::string_view picture_content_type(PictureType type) {
  return type == PictureType::kPng ? "image/png" : "image/jpeg";
}

Result<RgbPicture> decode_picture(std::string_view bytes) {
  auto type = picture_type(bytes);
  if (!type) return fail("neither a PNG nor a JPEG picture");
  if (*type == PictureType::kPng) return decode_png(bytes);
  RgbPicture p;
  std::string why;
  if (!decode_jpeg_into(bytes, p, why)) return fail(why);
  return p;
}

namespace {

// The size of a w x h picture whose longest side is brought to `longest`
// (longer than it).
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t w, std::uint32_t h,
                                                    std::uint32_t longest) {
  const std::uint32_t side = std::max(w, h);
  auto scaled = [&](std::uint32_t n) {
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::lround(static_cast<double>(n) * longest / side)));
  };
  return {w == side ? longest : scaled(w), h == side ? longest : scaled(h)};
}

// The picture averaged down to nw x nh (no larger than it on either side).
RgbPicture downscale_to(const RgbPicture& picture, std::uint32_t nw, std::uint32_t nh) {
  const std::uint32_t w = picture.width, h = picture.height;
  if (nw == w && nh == h) return picture;
  const auto xs = spans(w, nw), ys = spans(h, nh);

  // Each new row: its source rows averaged at full width first (whole rows
  // at a time, which the compiler turns into vector steps), then narrowed.
  RgbPicture out;
  out.width = nw;
  out.height = nh;
  out.rgb.resize(static_cast<std::size_t>(nw) * nh * 3);
  const std::size_t row_len = static_cast<std::size_t>(w) * 3;
  std::vector<float> tall(row_len);
  for (std::uint32_t y = 0; y < nh; ++y) {
    const Span& s = ys[y];
    const std::uint8_t* src = picture.rgb.data() + static_cast<std::size_t>(s.first) * row_len;
    float* acc = tall.data();
    const float first = s.weights.front();
    for (std::size_t i = 0; i < row_len; ++i) acc[i] = first * src[i];
    for (std::size_t k = 1; k < s.weights.size(); ++k) {
      const float wgt = s.weights[k];
      const std::uint8_t* row = src + k * row_len;
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wgt * row[i];
    }
    std::uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(y) * nw * 3;
    for (std::uint32_t x = 0; x < nw; ++x) {
      float r = 0, g = 0, b = 0;
      const Span& sx = xs[x];
      const float* p = acc + static_cast<std::size_t>(sx.first) * 3;
      for (float wgt : sx.weights) {
        r += wgt * p[0];
        g += wgt * p[1];
        b += wgt * p[2];
        p += 3;
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace

RgbPicture downscale_picture(const RgbPicture& picture, std::uint32_t longest) {
  const std::uint32_t side = std::max(picture.width, picture.height);
  if (longest == 0 || side <= longest) return picture;
  const auto [nw, nh] = scaled_size(picture.width, picture.height, longest);
  return downscale_to(picture, nw, nh);
}

Result<std::string> encode_jpeg(const RgbPicture& picture, int quality) {
  if (auto refused = check_bounds(picture.width, picture.height)) return fail(*refused);
  if (picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
    return fail("the picture's pixels do not match its size");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::string why;
  if (!encode_jpeg_into(picture, quality, buf, size, why)) {
    std::free(buf);
    return fail(why);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

Result<std::string> picture_to_jpeg(std::string_view bytes, std::uint32_t longest) {
  if (picture_type(bytes) == PictureType::kJpeg) {
    RgbPicture p;
    std::string why;
    std::uint32_t w = 0, h = 0;
    if (!decode_jpeg_into(bytes, p, why, longest, &w, &h)) return fail(why);
    // The size the whole picture scales to, whatever fraction was decoded.
    if (longest == 0 || std::max(w, h) <= longest) return encode_jpeg(p);
    const auto [nw, nh] = scaled_size(w, h, longest);
    return encode_jpeg(downscale_to(p, nw, nh));
  }
  auto decoded = decode_picture(bytes);
  if (!decoded) return fail(decoded.error());
  return encode_jpeg(downscale_picture(*decoded, longest));
}

}  // namespace quarlo
