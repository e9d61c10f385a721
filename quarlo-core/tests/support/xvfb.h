// A real X server for the tests: Xvfb on a display of its own choosing
// (-displayfd), without TCP, one 1920x1200 screen of depth 24; and a
// connection of the test's own to make windows with known sizes, colours
// and names, to write the window manager's properties on the root as a
// window manager would, and to start `xmessage` windows.
//
//   test::Xvfb x;
//   if (!x.ok()) GTEST_SKIP() << x.why();
//   test::ScopedEnv display("DISPLAY", x.display());
//   auto w = x.make_window(0, 0, 1600, 1000, 0x3366cc, "demo", "Demo", "a title");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

struct xcb_connection_t;

namespace quarlo::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return conn_ != nullptr; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // A mapped top-level window with this background (0xRRGGBB), WM_CLASS
  // "instance\0class\0" and WM_NAME; returns once it is viewable.
  std::uint32_t make_window(int x, int y, int width, int height, std::uint32_t rgb,
                            const std::string& instance, const std::string& cls,
                            const std::string& title);
  void unmap(std::uint32_t window);
  // Asks the window's owner to close it, as a window manager's close button
  // does (WM_PROTOCOLS with WM_DELETE_WINDOW).
  void send_delete_window(std::uint32_t window);
  // Destroys the window under its owner, as a crashed or forceful peer may.
  void destroy_window(std::uint32_t window);
  // Sets a property of type WINDOW or ATOM (32-bit values) on a window, as
  // a window manager does on the root.
  void set_windows_property(std::uint32_t window, const std::string& name,
                            const std::vector<std::uint32_t>& windows);
  void set_window_type(std::uint32_t window, const std::string& type_atom);
  std::uint32_t root() const { return root_; }

  // The top-level windows that are viewable now, with their WM_NAME: the
  // windows a program under test has shown.
  struct Shown {
    std::uint32_t window = 0;
    std::string name;
  };
  std::vector<Shown> viewable_windows();

  // Starts `xmessage` with the text; returns its window once it is viewable.
  std::uint32_t xmessage(const std::string& text);

 private:
  std::uint32_t atom(const std::string& name);
  void sync();
  void wait_viewable(std::uint32_t window);

  std::string why_;
  std::string display_;
  pid_t pid_ = -1;
  std::vector<pid_t> clients_;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  TempDir dir_;
};

}  // namespace quarlo::test
