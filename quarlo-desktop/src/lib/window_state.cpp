#include "quarlo-desktop/src/lib/window_state.h"

#include <tuple>

#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/log.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kComponent = "window state";
// Larger than any screen; a size or position beyond it is not ours.
constexpr int kMaxCoordinate = 1 << 16;

struct StateRecord {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
  static constexpr auto json_fields() {
    return std::tuple{json::field("width", &StateRecord::width), json::field("height", &StateRecord::height),
                      json::skip_empty("x", &StateRecord::x), json::skip_empty("y", &StateRecord::y),
                      json::field("maximized", &StateRecord::maximized),
                      json::field("fullscreen", &StateRecord::fullscreen),
                      json::field("visible", &StateRecord::visible),
                      json::field("decorated", &StateRecord::decorated)};
  }
};

Result<WindowState> read_state(const std::string& text) {
  auto r = json::decode<StateRecord>(text);
  if (!r) return fail(r.error());
  const auto& s = *r;
  if (s.width <= 0 || s.height <= 0 || s.width > kMaxCoordinate || s.height > kMaxCoordinate)
    return fail("the size " + std::to_string(s.width) + "x" + std::to_string(s.height) + " is not a window's");
  if (s.x.has_value() != s.y.has_value()) return fail("a position needs both x and y");
  if (s.x && (*s.x < -kMaxCoordinate || *s.x > kMaxCoordinate || *s.y < -kMaxCoordinate || *s.y > kMaxCoordinate))
    return fail("the position is off any screen");
  return WindowState{s.width, s.height, s.x, s.y, s.maximized, s.fullscreen, s.visible, s.decorated};
}

}  // namespace

std::optional<std::string> window_state_problem(const std::string& text) {
  auto r = read_state(text);
  if (r) return std::nullopt;
  return r.error();
}

std::string window_state_json(const WindowState& s) {
  StateRecord r{s.width, s.height, s.x, s.y, s.maximized, s.fullscreen, s.visible, s.decorated};
  return json::encode(r) + "\n";
}

std::optional<WindowState> load_window_state(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    log_err(std::string(kComponent) + ": cannot read " + path + ": " + bytes.error() + "; using the defaults");
    return std::nullopt;
  }
  if (!*bytes) return std::nullopt;
  auto state = read_state(**bytes);
  if (!state) {
    log_err(std::string(kComponent) + ": " + path + " is damaged (" + state.error() + "); using the defaults");
    return std::nullopt;
  }
  return *state;
}

Status save_window_state(const std::string& path, const WindowState& s) {
  if (auto made = make_dirs(parent_path(path), 0700); !made) return made;
  return replace_store_file(path, kComponent, window_state_json(s), 0600, window_state_problem);
}

}  // namespace quarlo::desktop
