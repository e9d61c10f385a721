// The recorded program outputs under fixtures/emu/ (see manifest.txt there),
// shared by the tests that replay them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo::test {

struct EmuFixture {
  std::string name;
  std::uint16_t cols = 0, rows = 0;
  // Sizes applied one after another once the output has been replayed.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
};

// The folder holding the fixtures, ending in "/".
std::string emu_fixture_dir();
// A fixture file's bytes (a test failure when it is missing).
std::string read_emu_fixture(const std::string& file);
std::vector<EmuFixture> emu_fixtures();

// Hands `bytes` to `feed` in uneven chunks, so that sequences and characters
// are cut at many places.
template <class Feed>
void feed_unevenly(std::string_view bytes, Feed&& feed) {
  std::size_t pos = 0, step = 1;
  while (pos < bytes.size()) {
    std::size_t n = std::min(step, bytes.size() - pos);
    feed(bytes.substr(pos, n));
    pos += n;
    step = step * 7 % 509 + 1;
  }
}

}  // namespace quarlo::test
