// The program under an X server of its own: its window, its first frame,
// its process set-up and the page's content security policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "desktop_harness.h"
#include "support/recording_http_server.h"

namespace quarlo::test {
namespace {

// Resolves once the page has painted a frame, then names what it shows.
constexpr const char* kFirstFrame = R"JS(
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { brand: document.querySelector(".rail-name")?.textContent ?? null,
           text: document.body.innerText };
)JS";

struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  std::uint32_t at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
  int count(int x0, int y0, int w, int h, std::uint32_t colour) const {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += at(x, y) == colour;
    return n;
  }
};

Screen grab(const DesktopDesk& desk) {
  TempDir dir;
  const std::string file = dir.file("root.rgb");
  desk.run_x({"import", "-window", "root", "-depth", "8", "rgb:" + file});
  Screen s{1920, 1200, file_text(file)};
  EXPECT_EQ(s.rgb.size(), 1920u * 1200u * 3u);
  if (s.rgb.size() != 1920u * 1200u * 3u) s.rgb.assign(1920u * 1200u * 3u, '\0');
  return s;
}

class ShellWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }
  DesktopDesk desk_;
};

TEST_F(ShellWindow, OpensCentredWithItsLimitsAndPaintsTheFirstFrame) {
  DesktopProcess app(desk_, {.script = kFirstFrame});
  auto win = app.wait_window();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1180);
  EXPECT_EQ(win->height, 760);
  EXPECT_EQ(win->x, 370);  // centred on the 1920x1200 screen
  EXPECT_EQ(win->y, 220);

  auto hints = desk_.run_x({"xprop", "-id", win->id, "WM_NORMAL_HINTS"}).out;
  EXPECT_NE(hints.find("program specified minimum size: 560 by 480"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 1512 by 982"), std::string::npos) << hints;

  auto frame = app.next_result();
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["ok"], true) << frame->dump();
  EXPECT_EQ((*frame)["url"], "quarlo://app/");
  EXPECT_EQ((*frame)["value"]["brand"], "Quarlo");
  // The frame's rail, whatever the first status shows.
  EXPECT_NE((*frame)["value"]["text"].get<std::string>().find("Overview\nDevices\nSessions"), std::string::npos)
      << (*frame)["value"]["text"];

  // The page has run its script; its pixels reach the X server a moment
  // later, which on a busy machine can be after the first screenshot.
  Screen s = grab(desk_);
  wait_until([&] {
    s = grab(desk_);
    return s.at(370 + 900, 220 + 600) == 0x03040au && s.count(370, 220, 120, 90, 0x22d3ee) > 200;
  }, std::chrono::seconds(30));
  // The page's ground fills the window.
  EXPECT_EQ(s.at(370 + 900, 220 + 600), 0x03040au);
  EXPECT_EQ(s.at(370 + 1100, 220 + 700), 0x03040au);
  // The brand's logo, in the accent colour, at the top of the rail.
  EXPECT_GT(s.count(370, 220, 120, 90, 0x22d3ee), 200);
  // Nothing of it outside the window.
  EXPECT_EQ(s.count(0, 0, 370, 1200, 0x22d3ee), 0);
}

TEST_F(ShellWindow, StartsWithClosedStandardInputOnDevNullAndIgnoresSigpipe) {
  DesktopProcess app(desk_, {.close_stdin = true});
  ASSERT_TRUE(app.wait_window());
  char target[256] = {};
  const std::string fd0 = "/proc/" + std::to_string(app.pid()) + "/fd/0";
  ASSERT_GT(::readlink(fd0.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");

  const std::string status = file_text("/proc/" + std::to_string(app.pid()) + "/status");
  auto at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (13 - 1))) << "SIGPIPE (13) is not ignored: " << status.substr(at, 30);
}

TEST_F(ShellWindow, RelativeXdgConfigFolderIsIgnored) {
  DesktopProcess app(desk_, {.env = {{"XDG_CONFIG_HOME", "relative/config"}}});
  ASSERT_TRUE(app.wait_window());
  const std::string state = desk_.home() + "/.config/com.orvane.quarlo.desktop/.window-state.json";
  EXPECT_TRUE(wait_until([&] { return ::access(state.c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
      << app.errors();
  EXPECT_EQ(app.terminate(), 0);
}

TEST_F(ShellWindow, ThePolicyKeepsThePageToItsOwnOrigin) {
  RecordingHttpServer outside;
  const std::string script = R"JS(
    const base = ")JS" + outside.base_url() + R"JS(";
    const out = {};
    try { await fetch(base + "/fetch"); out.fetch = "loaded"; } catch (e) { out.fetch = "blocked"; }
    const load = (make) => new Promise((resolve) => {
      const el = make();
      el.onload = () => resolve("loaded");
      el.onerror = () => resolve("blocked");
      document.head.appendChild(el);
    });
    out.img = await load(() => Object.assign(document.createElement("img"), { src: base + "/image.png" }));
    out.script = await load(() => Object.assign(document.createElement("script"), { src: base + "/script.js" }));
    const own = await fetch("/index.html");
    out.own = own.status;
    out.ownType = own.headers.get("content-type");
    out.ownPolicy = own.headers.get("content-security-policy");
    return out;
  )JS";
  DesktopProcess app(desk_, {.script = script});
  auto r = app.next_result();
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  const auto& v = (*r)["value"];
  EXPECT_EQ(v["fetch"], "blocked");
  EXPECT_EQ(v["img"], "blocked");
  EXPECT_EQ(v["script"], "blocked");
  EXPECT_EQ(v["own"], 200);
  EXPECT_EQ(v["ownType"], "text/html; charset=utf-8");
  EXPECT_EQ(v["ownPolicy"],
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src 'self'; script-src 'self'");
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front().target;
}

}  // namespace
}  // namespace quarlo::test
