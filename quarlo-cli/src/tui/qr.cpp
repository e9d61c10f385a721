#include "tui/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quarlo::cli {
namespace {

// Version 0 asks for the smallest version that holds the text.
constexpr int kAutomaticVersion = 0;

constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";

struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The code of the text with `border` light modules around it.
Result<QrMatrix> bordered_matrix(std::string_view text, std::size_t border) {
  errno = 0;
  // The bytes as they are (8-bit mode): the phone reads back exactly them.
  std::unique_ptr<QRcode, QrcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), kAutomaticVersion,
                        QR_ECLEVEL_L));
  if (!code) {
    if (errno == ERANGE || errno == EINVAL) return fail("the text does not fit in a QR code");
    return fail(std::string("the QR encoder failed: ") + std::strerror(errno));
  }
  const auto width = static_cast<std::size_t>(code->width);
  QrMatrix m;
  m.size = width + 2 * border;
  m.modules.assign(m.size * m.size, false);
  for (std::size_t y = 0; y < width; ++y)
    for (std::size_t x = 0; x < width; ++x)
      m.modules[(y + border) * m.size + x + border] = (code->data[y * width + x] & 1) != 0;
  return m;
}

}  // namespace

Result<QrMatrix> pairing_qr_matrix(std::string_view text) {
  return bordered_matrix(text, kQrMatrixBorder);
}

bool qr_module(std::size_t size, const std::vector<bool>& modules, std::size_t x, std::size_t y) {
  if (x >= size || y >= size) return false;
  const std::size_t i = y * size + x;
  return i < modules.size() && modules[i];
}

Result<std::string> qr_colour_drawing(std::string_view text) {
  auto m = pairing_qr_matrix(text);
  if (!m) return fail(std::move(m).error());
  const auto colour = [&](std::size_t x, std::size_t y) {
    return std::to_string(qr_module(m->size, m->modules, x, y) ? kQrDarkColour : kQrLightColour);
  };
  std::string out;
  for (std::size_t y = 0; y < m->size; y += 2) {
    for (std::size_t x = 0; x < m->size; ++x) {
      out += "\x1b[38;5;" + colour(x, y) + ";48;5;" + colour(x, y + 1) + "m";
      out += kUpperHalf;
    }
    out += "\x1b[0m\n";
  }
  return out;
}

Result<std::string> qr_plain_drawing(std::string_view text) {
  auto m = bordered_matrix(text, kQrPlainQuietZone);
  if (!m) return fail(std::move(m).error());
  std::string out;
  for (std::size_t y = 0; y < m->size; y += 2) {
    for (std::size_t x = 0; x < m->size; ++x) {
      const bool top = qr_module(m->size, m->modules, x, y);
      const bool bottom = qr_module(m->size, m->modules, x, y + 1);
      out += top ? (bottom ? kFullBlock : kUpperHalf) : (bottom ? kLowerHalf : " ");
    }
    out += '\n';
  }
  return out;
}

}  // namespace quarlo::cli
