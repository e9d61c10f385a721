// The X11 layer against a real Xvfb: the window list with and without a
// window manager's stacking list, names and classes, the picture of a
// window clipped to the screen, windows that cannot be captured, a server
// that stops answering; and the Xauthority reader on its own.
#include "platform/x11_capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/settings_env.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo {
namespace {

std::string entry(std::uint16_t family, const std::string& address, const std::string& number,
                  const std::string& name, const std::string& data) {
  std::string out;
  auto put16 = [&](std::size_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  put16(family);
  for (const std::string* s : {&address, &number, &name, &data}) {
    put16(s->size());
    out += *s;
  }
  return out;
}

TEST(XauthorityCookie, TheEntryForThisHostAndDisplay) {
  const std::string file = entry(256, "other", "0", "MIT-MAGIC-COOKIE-1", "AAAA") +
                           entry(256, "here", "1", "MIT-MAGIC-COOKIE-1", "BBBB") +
                           entry(256, "here", "0", "XDM-AUTHORIZATION-1", "CCCC") +
                           entry(256, "here", "0", "MIT-MAGIC-COOKIE-1", "DDDD");
  EXPECT_EQ(xauthority_cookie(file, "here", 0), "DDDD");
  EXPECT_EQ(xauthority_cookie(file, "here", 1), "BBBB");
  EXPECT_EQ(xauthority_cookie(file, "here", 2), std::nullopt);
  EXPECT_EQ(xauthority_cookie(entry(65535, "", "2", "MIT-MAGIC-COOKIE-1", "WILD"), "any", 2),
            "WILD");
  EXPECT_EQ(xauthority_cookie(file.substr(0, file.size() - 1), "here", 0), std::nullopt)
      << "a cut file";
  EXPECT_EQ(xauthority_cookie("", "here", 0), std::nullopt);
}

// Pixels of every layout a true-colour image may have, against each
// channel read bit by bit from its mask: the common 32-bit layout takes a
// shorter way and must give the same colours.
TEST(X11Pixels, EveryLayoutGivesTheChannelsItsMasksDescribe) {
  struct Case {
    const char* name;
    X11PixelLayout layout;
  };
  const std::vector<Case> cases = {
      {"32-bit, low byte first", {4, true, 0xFF0000, 0xFF00, 0xFF}},
      {"32-bit, high byte first", {4, false, 0xFF0000, 0xFF00, 0xFF}},
      {"32-bit, blue high", {4, true, 0xFF, 0xFF00, 0xFF0000}},
      {"24-bit packed", {3, true, 0xFF0000, 0xFF00, 0xFF}},
      {"24-bit packed, high byte first", {3, false, 0xFF0000, 0xFF00, 0xFF}},
      {"30-bit colour", {4, true, 0x3FF00000, 0xFFC00, 0x3FF}},
      {"16-bit masks in 32 bits", {4, true, 0xF800, 0x7E0, 0x1F}},
      {"no blue", {4, true, 0xFF0000, 0xFF00, 0}},
  };
  // The scaled value of a channel, one bit at a time.
  auto reference = [](std::uint32_t pixel, std::uint32_t mask) -> int {
    std::uint32_t value = 0, max = 0;
    int bit = 0;
    for (int i = 0; i < 32; ++i)
      if (mask >> i & 1) {
        value |= (pixel >> i & 1u) << bit;
        max |= 1u << bit;
        ++bit;
      }
    return max ? static_cast<int>(value * 255 / max) : 0;
  };
  constexpr std::uint32_t width = 37, height = 5;
  for (const auto& c : cases) {
    const int bytes = c.layout.bytes_per_pixel;
    const std::size_t stride = width * bytes + 12;  // rows padded
    std::vector<std::uint8_t> data(stride * height);
    std::vector<std::uint32_t> pixels;
    std::uint32_t seed = 99;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        seed = seed * 1664525 + 1013904223;
        const std::uint32_t v = bytes == 4 ? seed : seed >> 8;
        pixels.push_back(v);
        for (int i = 0; i < bytes; ++i)
          data[y * stride + x * bytes + (c.layout.lsb_first ? i : bytes - 1 - i)] =
              static_cast<std::uint8_t>(v >> (8 * i));
      }
    const RgbPicture p = x11_pixels_to_rgb(data.data(), stride, width, height, c.layout);
    ASSERT_EQ(p.width, width) << c.name;
    ASSERT_EQ(p.height, height) << c.name;
    ASSERT_EQ(p.rgb.size(), std::size_t{width} * height * 3) << c.name;
    int wrong = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const std::uint32_t masks[] = {c.layout.red_mask, c.layout.green_mask, c.layout.blue_mask};
      for (int k = 0; k < 3; ++k)
        if (p.rgb[i * 3 + k] != reference(pixels[i], masks[k]) && ++wrong <= 3)
          ADD_FAILURE() << c.name << ": pixel " << i << " channel " << k << " is "
                        << int(p.rgb[i * 3 + k]) << ", not " << reference(pixels[i], masks[k]);
    }
  }
}

class X11CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
  }
  test::SettingsEnv settings_;
  test::TempHome home_;
  test::Xvfb x_;
  test::ScopedEnv display_{"DISPLAY", x_.display()};
  test::ScopedEnv authority_{"XAUTHORITY", std::nullopt};
};

TEST_F(X11CaptureTest, WithoutAWindowManagerTheRootsViewableChildrenTopFirst) {
  EXPECT_TRUE(x11_display_reachable());
  EXPECT_TRUE(x11_list_windows().empty());
  const auto a = x_.make_window(10, 10, 200, 100, 0xff0000, "first", "First", "one");
  const auto b = x_.make_window(50, 50, 200, 100, 0x00ff00, "second", "Second", "two");
  const auto hidden = x_.make_window(0, 0, 50, 50, 0, "hidden", "Hidden", "h");
  x_.unmap(hidden);
  EXPECT_EQ(x11_list_windows(), (std::vector<X11Window>{{b, "Second", "two"}, {a, "First", "one"}}));
}

TEST_F(X11CaptureTest, XmessageIsListedByItsClassAndName) {
  const auto w = x_.xmessage("hello from a test");
  ASSERT_NE(w, 0u);
  EXPECT_EQ(x11_list_windows(), (std::vector<X11Window>{{w, "Xmessage", "xmessage"}}));
}

TEST_F(X11CaptureTest, TheWindowManagersStackingListFrontFirstWithItsTypes) {
  const auto a = x_.make_window(0, 0, 100, 100, 0, "a", "A", "a");
  const auto b = x_.make_window(0, 0, 100, 100, 0, "b", "B", "b");
  const auto dock = x_.make_window(0, 0, 100, 20, 0, "dock", "Dock", "panel");
  const auto dialog = x_.make_window(0, 0, 100, 20, 0, "dialog", "Dialog", "ask");
  const auto off = x_.make_window(0, 0, 100, 20, 0, "off", "Off", "off");
  x_.set_window_type(dock, "_NET_WM_WINDOW_TYPE_DOCK");
  x_.set_window_type(dialog, "_NET_WM_WINDOW_TYPE_DIALOG");
  x_.set_window_type(a, "_NET_WM_WINDOW_TYPE_NORMAL");
  x_.unmap(off);
  // Bottom to top, as a window manager writes it; window 0 never listed.
  x_.set_windows_property(x_.root(), "_NET_CLIENT_LIST_STACKING", {a, 0, dock, off, b, dialog});
  auto ids = [] {
    std::vector<std::uint64_t> out;
    for (const auto& w : x11_list_windows()) out.push_back(w.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{dialog, b, a}));
  // Raising a: the window manager moves it to the top of its list.
  x_.set_windows_property(x_.root(), "_NET_CLIENT_LIST_STACKING", {b, dialog, a});
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{a, dialog, b}));
}

TEST_F(X11CaptureTest, TitlesFromNetWmNameElseWmNameAsLatin1) {
  const auto latin = x_.make_window(0, 0, 10, 10, 0, "l", "L", "caf\xe9");
  auto listed = x11_list_windows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "caf\xc3\xa9");
  EXPECT_EQ(listed[0].id, latin);
}

TEST_F(X11CaptureTest, APictureOfTheWindowClippedToTheScreen) {
  const auto w = x_.make_window(100, 100, 1600, 1000, 0x3366cc, "p", "P", "picture");
  auto p = x11_capture_window(w);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->width, 1600u);
  EXPECT_EQ(p->height, 1000u);
  const std::size_t centre = (500u * 1600u + 800u) * 3u;
  EXPECT_EQ(p->rgb[centre], 0x33);
  EXPECT_EQ(p->rgb[centre + 1], 0x66);
  EXPECT_EQ(p->rgb[centre + 2], 0xcc);

  // Half off the right and bottom edges of the 1920x1200 screen.
  const auto edge = x_.make_window(1720, 1100, 400, 300, 0xffffff, "e", "E", "edge");
  auto clipped = x11_capture_window(edge);
  ASSERT_TRUE(clipped) << clipped.error();
  EXPECT_EQ(clipped->width, 200u);
  EXPECT_EQ(clipped->height, 100u);
}

TEST_F(X11CaptureTest, WindowsThatCannotBeCaptured) {
  const auto w = x_.make_window(0, 0, 100, 100, 0, "u", "U", "u");
  x_.unmap(w);
  EXPECT_FALSE(x11_capture_window(w)) << "unmapped";
  EXPECT_FALSE(x11_capture_window(0x7ffffff)) << "no such window";
  EXPECT_FALSE(x11_capture_window(18446744073709551615ull)) << "beyond any X id";
}

TEST(X11Capture, WithoutADisplayNothingAnswers) {
  test::SettingsEnv settings;
  test::ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_FALSE(x11_display_reachable());
  EXPECT_TRUE(x11_list_windows().empty());
  EXPECT_FALSE(x11_capture_window(1));
  test::ScopedEnv nowhere("DISPLAY", ":9876");
  EXPECT_FALSE(x11_display_reachable());
}

TEST_F(X11CaptureTest, AServerThatStopsAnsweringCostsOneWaitThenFailsAtOnce) {
  const auto w = x_.make_window(0, 0, 100, 100, 0x112233, "s", "S", "s");
  ASSERT_TRUE(x11_capture_window(w));
  ASSERT_EQ(::kill(x_.pid(), SIGSTOP), 0);
  EXPECT_FALSE(x11_display_reachable());  // waits out the limit
  EXPECT_TRUE(x11_list_windows().empty());
  EXPECT_FALSE(x11_capture_window(w));
  ASSERT_EQ(::kill(x_.pid(), SIGCONT), 0);
  EXPECT_TRUE(test::wait_until([] { return x11_display_reachable(); }, std::chrono::seconds(30)));
  auto again = x11_capture_window(w);
  EXPECT_TRUE(again) << (again ? "" : again.error());
  EXPECT_EQ(x11_list_windows().size(), 1u);
}

}  // namespace
}  // namespace quarlo
