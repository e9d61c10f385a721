#include "support/manager_frames.h"

#include <sstream>

#include "lib/env.h"
#include "lib/version.h"
#include "support/test_support.h"
#include "tui/view.h"

namespace quarlo::test {

using namespace cli::tui;

cli::DeviceView manager_device(std::string id, std::string label, std::string role, bool blocked,
                               std::string created_at) {
  cli::DeviceView d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.role = std::move(role);
  d.revoked = blocked;
  d.createdAt = std::move(created_at);
  for (const char* key : {"canCreate", "canWriteFiles", "canCapture", "canKill", "canPreview",
                          "canBrowseFiles", "canReadHistory", "canPush"})
    d.permissions.emplace_back(key, false);
  return d;
}

NativeSession manager_session(std::string id, std::optional<std::string> name,
                              std::optional<std::string> agent, std::optional<std::string> root) {
  NativeSession s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.agent = std::move(agent);
  s.root = std::move(root);
  return s;
}

ManagerSnapshot manager_snapshot_stopped() {
  ManagerSnapshot s;
  s.version = kVersion;
  s.host_label = "testbox";
  s.sessions_available = true;
  return s;
}

ManagerSnapshot manager_snapshot_running() {
  ManagerSnapshot s = manager_snapshot_stopped();
  s.running = true;
  s.audit_days = std::vector<std::string>{};
  s.config = cli::ConfigView{};
  return s;
}

App with_overlay(App app, Overlay overlay) {
  app.overlay = std::move(overlay);
  return app;
}

std::size_t frame_row(const Buffer& frame, std::string_view text) {
  const auto at = frame_find(frame, text);
  return at ? at->second : SIZE_MAX;
}

Buffer draw_manager(const App& app, std::uint16_t width, std::uint16_t height, MonoTime now) {
  Buffer frame(width, height);
  draw_app(frame, frame.area(), app, now);
  return frame;
}

std::vector<std::string> frame_rows(const Buffer& frame) {
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < frame.height(); ++y) {
    std::string row = frame.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> frame_find(const Buffer& frame,
                                                                  std::string_view text) {
  for (std::uint16_t y = 0; y < frame.height(); ++y) {
    const std::string row = frame.row_text(y);
    const auto at = row.find(text);
    if (at == std::string::npos) continue;
    // From the byte offset to the column: walk the cells that hold text.
    std::size_t bytes = 0;
    for (std::uint16_t x = 0; x < frame.width(); ++x) {
      const Cell& c = frame.at(x, y);
      if (c.covered()) continue;
      if (bytes == at) return std::make_pair(x, y);
      bytes += c.symbol().size();
    }
  }
  return std::nullopt;
}

bool frame_has(const Buffer& frame, std::string_view text) { return frame_find(frame, text).has_value(); }

Style frame_style(const Buffer& frame, std::string_view text) {
  const auto at = frame_find(frame, text);
  return at ? frame.at(at->first, at->second).style : Style{};
}

std::string frame_text(const Buffer& frame) {
  std::string out;
  for (const auto& row : frame_rows(frame)) out += row + "\n";
  return out;
}

::testing::AssertionResult matches_golden_frame(const Buffer& frame, std::string_view name) {
  const std::string path = source_dir() + "/quarlo-core/tests/fixtures/tui/" + std::string(name) + ".txt";
  const std::string drawn = frame_text(frame);
  if (env_get("QUARLO_TEST_WRITE_FRAMES")) {
    put_file(path, drawn, 0644);
    return ::testing::AssertionSuccess();
  }
  const std::string golden = file_text(path);
  if (golden == drawn) return ::testing::AssertionSuccess();
  std::istringstream want(golden), got(drawn);
  std::string w, g;
  auto failure = ::testing::AssertionFailure();
  failure << "frame " << name << " differs from " << path << ":";
  for (int row = 0;; ++row) {
    w.clear();
    g.clear();
    const bool more_wanted = static_cast<bool>(std::getline(want, w));
    const bool more_drawn = static_cast<bool>(std::getline(got, g));
    if (!more_wanted && !more_drawn) break;
    if (w != g) failure << "\n  row " << row << " golden: [" << w << "]\n  row " << row << " drawn:  [" << g << "]";
  }
  return failure;
}

}  // namespace quarlo::test
