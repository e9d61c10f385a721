#include "platform/x11_capture.h"

#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/env.h"
#include "lib/files.h"
#include "lib/thread.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::size_t kWorkerStack = 512 * 1024;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
// Longest property read (in 32-bit units): a window list of this many
// windows, or a title this long, is more than any desktop has.
constexpr std::uint32_t kMaxPropertyLongs = 1 << 16;

// ---- one thread for every X call ----

class XWorker {
 public:
  // The job's result, or nothing when an earlier job is still stuck or
  // this one did not end within the limit (it then goes on alone).
  template <class T>
  std::optional<T> run(std::function<T()> f) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(mu_);
      if (busy_ || failed_) return std::nullopt;
      if (!started_ && !start_locked()) return std::nullopt;
      busy_ = true;
      job_ = [this, slot, f = std::move(f)] {
        T v = f();
        // Free before the caller hears of it, so its next call finds the
        // worker ready.
        {
          std::lock_guard l(mu_);
          busy_ = false;
        }
        {
          std::lock_guard l(slot->mu);
          slot->value = std::move(v);
        }
        slot->cv.notify_all();
      };
    }
    cv_.notify_all();
    std::unique_lock l(slot->mu);
    if (!slot->cv.wait_for(l, kX11CallLimit, [&] { return slot->value.has_value(); }))
      return std::nullopt;
    return std::move(slot->value);
  }

 private:
  bool start_locked() {
    auto t = start_thread("x11-capture", kWorkerStack, [this] { loop(); });
    if (!t) {
      failed_ = true;
      return false;
    }
    ::pthread_detach(*t);
    started_ = true;
    return true;
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return job_ != nullptr; });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;
  bool started_ = false;
  bool failed_ = false;
};

XWorker& worker() {
  static auto* w = new XWorker();  // never destroyed: its thread may still run
  return *w;
}

// ---- connections ----

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// DISPLAY and the authority from the environment overlay (never the C
// library's own reading of the environment).
bool open_display(Connection& conn) {
  auto display = env_get_nonempty("DISPLAY");
  if (!display) return false;
  char* host = nullptr;
  int number = 0, screen = 0;
  if (!xcb_parse_display(display->c_str(), &host, &number, &screen)) return false;
  const std::string host_name = host ? host : "";
  std::free(host);

  std::optional<std::string> cookie;
  std::optional<std::string> file = env_get_nonempty("XAUTHORITY");
  if (!file) {
    if (auto home = env_get_nonempty("HOME")) file = path_join(*home, ".Xauthority");
  }
  if (file) {
    auto bytes = read_file(*file);
    const bool local = host_name.empty() || host_name == "unix" || host_name == this_host();
    if (bytes && *bytes && local) cookie = xauthority_cookie(**bytes, this_host(), number);
  }
  xcb_auth_info_t auth{};
  std::string name(kCookieName);
  if (cookie) {
    auth.namelen = static_cast<int>(name.size());
    auth.name = name.data();
    auth.datalen = static_cast<int>(cookie->size());
    auth.data = cookie->data();
  }
  // An empty auth record means none, instead of libxcb looking one up
  // itself through the process's environment.
  int chosen = 0;
  conn.c = xcb_connect_to_display_with_auth_info(display->c_str(), &auth, &chosen);
  if (!conn.c || xcb_connection_has_error(conn.c)) return false;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
  for (int i = 0; it.rem && i < chosen; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  conn.screen = it.data;
  return true;
}

template <class R>
using Reply = std::unique_ptr<R, decltype(&std::free)>;

template <class R>
Reply<R> take(R* r) {
  return Reply<R>(r, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto r = take(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

// Nothing for a property that is absent (or an error).
std::optional<Property> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  auto r = take(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLongs), &err));
  std::free(err);
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                 static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  return p;
}

std::vector<std::uint32_t> longs(const Property& p) {
  std::vector<std::uint32_t> out;
  if (p.format != 32) return out;
  out.resize(p.bytes.size() / 4);
  std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) append_utf8(out, ch);
  return out;
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  auto r = take(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

X11Window describe(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_name) {
  X11Window out;
  out.id = w;
  if (auto cls = property(c, w, XCB_ATOM_WM_CLASS)) {
    // "instance\0class\0"
    const std::string& b = cls->bytes;
    auto nul = b.find('\0');
    if (nul != std::string::npos) {
      auto rest = std::string_view(b).substr(nul + 1);
      out.app = utf8_lossy(rest.substr(0, rest.find('\0')));
    }
  }
  if (auto name = property(c, w, net_wm_name)) {
    out.title = utf8_lossy(name->bytes);
  } else if (auto old = property(c, w, XCB_ATOM_WM_NAME)) {
    out.title = latin1_to_utf8(old->bytes);
  }
  return out;
}

std::vector<X11Window> list_now() {
  Connection conn;
  if (!open_display(conn)) return {};
  xcb_connection_t* c = conn.c;
  const xcb_window_t root = conn.screen->root;
  const xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
  const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t normal = atom(c, "_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t dialog = atom(c, "_NET_WM_WINDOW_TYPE_DIALOG");
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");

  std::vector<xcb_window_t> candidates;  // front to back
  bool managed = false;
  if (auto list = property(c, root, stacking); list && list->type == XCB_ATOM_WINDOW) {
    managed = true;
    for (auto w : longs(*list)) candidates.push_back(w);
  } else {
    auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    candidates.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  }
  std::reverse(candidates.begin(), candidates.end());  // bottom to top, turned round

  std::vector<X11Window> out;
  for (xcb_window_t w : candidates) {
    if (w == 0 || !viewable(c, w)) continue;
    if (managed) {
      if (auto t = property(c, w, type)) {
        auto types = longs(*t);
        if (!types.empty() && types.front() != normal && types.front() != dialog) continue;
      }
    }
    out.push_back(describe(c, w, net_wm_name));
  }
  if (xcb_connection_has_error(c)) return {};
  return out;
}

const xcb_visualtype_t* find_visual(xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == id) return v.data;
  return nullptr;
}

Result<RgbPicture> capture_now(std::uint64_t window) {
  const std::string kFailed = "the window could not be captured";
  if (window > 0xFFFFFFFFull) return fail(kFailed);  // no such X window id
  Connection conn;
  if (!open_display(conn)) return fail(kFailed);
  xcb_connection_t* c = conn.c;
  const auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* err = nullptr;
  auto geometry = take(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &err));
  if (err || !geometry) {
    std::free(err);
    return fail(kFailed);
  }
  auto origin = take(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, w, conn.screen->root, 0, 0), &err));
  if (err || !origin) {
    std::free(err);
    return fail(kFailed);
  }
  // Only the part of the window that lies on the screen.
  const int sw = conn.screen->width_in_pixels, sh = conn.screen->height_in_pixels;
  const int x0 = std::max(0, -origin->dst_x), y0 = std::max(0, -origin->dst_y);
  const int x1 = std::min<int>(geometry->width, sw - origin->dst_x);
  const int y1 = std::min<int>(geometry->height, sh - origin->dst_y);
  if (x1 <= x0 || y1 <= y0) return fail(kFailed);
  const auto width = static_cast<std::uint32_t>(x1 - x0), height = static_cast<std::uint32_t>(y1 - y0);
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      std::uint64_t{width} * height > kMaxPicturePixels)
    return fail(kFailed);

  auto image = take(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x0),
                    static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0u),
      &err));
  if (err || !image) {
    std::free(err);  // BadMatch for an unmapped window, among others
    return fail(kFailed);
  }
  const xcb_visualtype_t* visual = find_visual(conn.screen, image->visual);
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
      (image->depth != 24 && image->depth != 32))
    return fail(kFailed);
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bpp = 0, pad = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == image->depth) {
      bpp = f.data->bits_per_pixel;
      pad = f.data->scanline_pad;
    }
  if ((bpp != 32 && bpp != 24) || pad <= 0) return fail(kFailed);
  const std::size_t stride = ((std::size_t{width} * bpp + pad - 1) / pad) * pad / 8;
  const auto* data = xcb_get_image_data(image.get());
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  if (length < stride * height) return fail(kFailed);
  X11PixelLayout layout;
  layout.bytes_per_pixel = bpp / 8;
  layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  layout.red_mask = visual->red_mask;
  layout.green_mask = visual->green_mask;
  layout.blue_mask = visual->blue_mask;
  RgbPicture p = x11_pixels_to_rgb(data, stride, width, height, layout);
  if (xcb_connection_has_error(c)) return fail(kFailed);
  return p;
}

// A channel's mask as a shift and the largest value it holds.
struct ChannelMask {
  int shift = 0;
  std::uint32_t mask = 0, max = 0;
  explicit ChannelMask(std::uint32_t m) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    max = m >> shift;
  }
  // The channel's value scaled to 8 bits.
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (!mask) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(max == 255 ? v : v * 255 / max);
  }
};

}  // namespace

RgbPicture x11_pixels_to_rgb(const std::uint8_t* data, std::size_t stride, std::uint32_t width,
                             std::uint32_t height, const X11PixelLayout& layout) {
  RgbPicture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  const int bytes = layout.bytes_per_pixel;
  // The usual layout of 24-bit colour: blue, green, red, unused, in memory.
  if (bytes == 4 && layout.lsb_first && layout.red_mask == 0xFF0000 &&
      layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* px = data + y * stride;
      std::uint8_t* out = p.rgb.data() + std::size_t{y} * width * 3;
      for (std::uint32_t x = 0; x < width; ++x, px += 4, out += 3) {
        out[0] = px[2];
        out[1] = px[1];
        out[2] = px[0];
      }
    }
    return p;
  }
  const ChannelMask red(layout.red_mask), green(layout.green_mask), blue(layout.blue_mask);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * stride;
    std::uint8_t* out = p.rgb.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = row + std::size_t{x} * bytes;
      std::uint32_t v = 0;
      for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint32_t>(px[layout.lsb_first ? i : bytes - 1 - i]) << (8 * i);
      out[x * 3] = red(v);
      out[x * 3 + 1] = green(v);
      out[x * 3 + 2] = blue(v);
    }
  }
  return p;
}

std::optional<std::string> xauthority_cookie(std::string_view file, std::string_view host,
                                             int display) {
  const std::string number = std::to_string(display);
  std::size_t at = 0;
  auto field = [&](std::string_view& out) {
    if (at + 2 > file.size()) return false;
    const std::size_t n = be16(file, at);
    at += 2;
    if (at + n > file.size()) return false;
    out = file.substr(at, n);
    at += n;
    return true;
  };
  while (at + 2 <= file.size()) {
    const std::uint16_t family = be16(file, at);
    at += 2;
    std::string_view address, num, name, data;
    if (!field(address) || !field(num) || !field(name) || !field(data)) return std::nullopt;
    const bool this_host = family == kFamilyWild || (family == kFamilyLocal && address == host);
    if (this_host && (num.empty() || num == number) && name == kCookieName) return std::string(data);
  }
  return std::nullopt;
}

bool x11_display_reachable() {
  auto r = worker().run<bool>([] {
    Connection conn;
    return open_display(conn);
  });
  return r.value_or(false);
}

std::vector<X11Window> x11_list_windows() {
  auto r = worker().run<std::vector<X11Window>>([] { return list_now(); });
  return r ? std::move(*r) : std::vector<X11Window>{};
}

Result<RgbPicture> x11_capture_window(std::uint64_t window) {
  auto r = worker().run<Result<RgbPicture>>([window] { return capture_now(window); });
  if (!r) return fail("the display did not answer in time");
  return std::move(*r);
}

}  // namespace quarlo
