// Pictures for phones: a 1080x2400 PNG (an Android screen) and a 1170x2532
// JPEG (a simulator screen) turned into JPEGs whose longest side is 820, as
// the mirror does, each step timed: decoding alone is the reference the
// whole conversion is measured against. Goal: under 60 ms per picture on
// one core. Then a 1280x800 window of an Xvfb display (when Xvfb is
// installed) captured and encoded as the window screenshots do, next to a
// connection to the display alone. Goal: under 40 ms.
//
//   build/release/bench/bench-capture [rounds=20]
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/picture.h"
#include "lib/spawn.h"
#include "platform/x11_capture.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-capture: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A screen-like picture: bands of colour with some noise, so neither
// encoder meets a trivially flat image.
RgbPicture screen(std::uint32_t w, std::uint32_t h) {
  RgbPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  unsigned seed = 7;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      seed = seed * 1103515245 + 12345;
      const std::uint8_t noise = static_cast<std::uint8_t>((seed >> 16) & 15);
      px[0] = static_cast<std::uint8_t>((y / 40 % 2 ? 230 : 40) + noise);
      px[1] = static_cast<std::uint8_t>(x * 200 / w + noise);
      px[2] = static_cast<std::uint8_t>(y * 200 / h);
    }
  return p;
}

std::string as_png(const RgbPicture& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, p.rgb.data(), 0, nullptr))
    die("cannot size a PNG");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.rgb.data(), 0, nullptr))
    die("cannot write a PNG");
  out.resize(size);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* what, const std::string& input, int rounds) {
  std::vector<double> decode, scale, encode, whole;
  std::string out;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto decoded = decode_picture(input);
    auto t1 = Clock::now();
    if (!decoded) die(decoded.error());
    auto scaled = downscale_picture(*decoded, 820);
    auto t2 = Clock::now();
    auto jpeg = encode_jpeg(scaled);
    auto t3 = Clock::now();
    if (!jpeg) die(jpeg.error());
    decode.push_back(ms(t1 - t0));
    scale.push_back(ms(t2 - t1));
    encode.push_back(ms(t3 - t2));
    auto w0 = Clock::now();
    auto again = picture_to_jpeg(input, 820);
    whole.push_back(ms(Clock::now() - w0));
    if (!again) die(again.error());
    out = std::move(*again);
  }
  std::printf("%s (%zu KiB in, %zu KiB out):\n", what, input.size() / 1024, out.size() / 1024);
  std::printf("  decode %.1f ms (reference)  scale %.1f ms  encode %.1f ms\n", median(decode),
              median(scale), median(encode));
  std::printf("  whole conversion %.1f ms = %.2f x decoding (goal < 60 ms)\n", median(whole),
              median(whole) / median(decode));
}

// An Xvfb display with one 1280x800 window; nothing without Xvfb.
struct Display {
  pid_t pid = -1;
  xcb_connection_t* conn = nullptr;
  std::uint32_t window = 0;
  ~Display() {
    if (conn) xcb_disconnect(conn);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      (void)wait_exit_status(pid);
    }
  }
};

bool start_display(Display& d) {
  if (!find_program("Xvfb", env_get("PATH").value_or("/usr/bin:/bin"))) return false;
  auto pipe = make_pipe();
  if (!pipe) return false;
  SpawnOptions o;
  o.argv = {"Xvfb", "-displayfd", std::to_string(pipe->write.get()), "-nolisten", "tcp",
            "-screen", "0", "1920x1200x24"};
  o.keep_fds = {pipe->write.get()};
  o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
  auto pid = spawn_process(o);
  if (!pid) return false;
  d.pid = *pid;
  pipe->write.reset();
  std::string number;
  for (char c; ::read(pipe->read.get(), &c, 1) == 1 && c != '\n';) number.push_back(c);
  if (number.empty()) return false;
  const std::string name = ":" + number;
  env_set("DISPLAY", name);
  env_unset("XAUTHORITY");
  xcb_auth_info_t none{};
  int screen = 0;
  d.conn = xcb_connect_to_display_with_auth_info(name.c_str(), &none, &screen);
  if (xcb_connection_has_error(d.conn)) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(d.conn)).data->root;
  d.window = xcb_generate_id(d.conn);
  const std::uint32_t values[] = {0x336699, 1};
  xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, d.window, root, 0, 0, 1280, 800, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(d.conn, d.window);
  std::free(xcb_get_input_focus_reply(d.conn, xcb_get_input_focus(d.conn), nullptr));
  return true;
}

void measure_window(int rounds) {
  Display d;
  if (!start_display(d)) {
    std::printf("1280x800 window: skipped (no Xvfb)\n");
    return;
  }
  std::vector<double> connect, whole;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!x11_display_reachable()) die("the display does not answer");
    connect.push_back(ms(Clock::now() - t0));
    auto t1 = Clock::now();
    auto picture = x11_capture_window(d.window);
    if (!picture) die(picture.error());
    auto jpeg = encode_jpeg(downscale_picture(*picture, 1200));
    if (!jpeg) die(jpeg.error());
    whole.push_back(ms(Clock::now() - t1));
  }
  std::printf("1280x800 window of Xvfb to a 1200 JPEG:\n");
  std::printf("  connection alone %.1f ms (reference)  capture and encoding %.1f ms (goal < 40 ms)\n",
              median(connect), median(whole));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  env_init();
  const std::string png = as_png(screen(1080, 2400));
  auto jpeg = encode_jpeg(screen(1170, 2532), 90);
  if (!jpeg) die(jpeg.error());
  measure("1080x2400 PNG to an 820 JPEG", png, rounds);
  measure("1170x2532 JPEG to an 820 JPEG", *jpeg, rounds);
  measure_window(rounds);
  // The Xvfb display ended with measure_window.
  std::printf("bench-capture: every process it started has ended\n");
  return 0;
}
