// The full-screen manager's state as tests build it, and its frames read
// back: fixture devices, sessions and snapshots, a frame drawn into an
// in-memory surface, its rows as text, and the style of the cell where a
// text stands.
//
//   auto app = cli::tui::new_app(test::manager_snapshot_running());
//   auto frame = test::draw_manager(app, 100, 30);
//   EXPECT_TRUE(test::frame_has(frame, "Phones          0"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tui/app.h"
#include "tui/term/surface.h"

namespace quarlo::test {

// A paired device: its permissions the catalogue's eight flags, all off,
// and no limits of its own.
cli::DeviceView manager_device(std::string id, std::string label, std::string role = "full",
                               bool blocked = false,
                               std::string created_at = "2026-01-02T03:04:05.000Z");
NativeSession manager_session(std::string id, std::optional<std::string> name = std::nullopt,
                              std::optional<std::string> agent = std::nullopt,
                              std::optional<std::string> root = std::nullopt);

// The daemon stopped: nothing from it, sessions available and none live,
// remote access off, not signed in; this program's version and the host
// label "testbox".
cli::tui::ManagerSnapshot manager_snapshot_stopped();
// The daemon running with no devices, no audit days, and settings with the
// audit log on and no folder limit.
cli::tui::ManagerSnapshot manager_snapshot_running();

// The App with the overlay open.
cli::tui::App with_overlay(cli::tui::App app, cli::tui::Overlay overlay);
// The row where the text first stands; SIZE_MAX when absent.
std::size_t frame_row(const cli::tui::Buffer& frame, std::string_view text);

// One frame of draw_app at a size.
cli::tui::Buffer draw_manager(const cli::tui::App& app, std::uint16_t width, std::uint16_t height,
                              MonoTime now = {});
// Every row as text with its trailing blanks removed.
std::vector<std::string> frame_rows(const cli::tui::Buffer& frame);
// The column and row where the text first stands (rows top down).
std::optional<std::pair<std::uint16_t, std::uint16_t>> frame_find(const cli::tui::Buffer& frame,
                                                                  std::string_view text);
bool frame_has(const cli::tui::Buffer& frame, std::string_view text);
// The style of the first cell of the text; the default style when absent.
cli::tui::Style frame_style(const cli::tui::Buffer& frame, std::string_view text);

// The frame as the text of a golden frame: frame_rows, each ended by a
// line break.
std::string frame_text(const cli::tui::Buffer& frame);
// Whether the frame is the golden frame fixtures/tui/<name>.txt; on a
// difference, the rows that differ. With QUARLO_TEST_WRITE_FRAMES set the
// file is written from the frame instead (to be read over before it is
// committed).
::testing::AssertionResult matches_golden_frame(const cli::tui::Buffer& frame, std::string_view name);

}  // namespace quarlo::test
