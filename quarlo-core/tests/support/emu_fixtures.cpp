#include "support/emu_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace quarlo::test {

std::string emu_fixture_dir() {
  return source_dir() + "/quarlo-core/tests/fixtures/emu/";
}

std::string read_emu_fixture(const std::string& file) {
  std::string path = emu_fixture_dir() + file;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture file " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<EmuFixture> emu_fixtures() {
  std::vector<EmuFixture> out;
  std::istringstream in(read_emu_fixture("manifest.txt"));
  std::string line;
  auto size = [](const std::string& s) {
    auto x = s.find('x');
    return std::make_pair(static_cast<std::uint16_t>(std::stoi(s.substr(0, x))),
                          static_cast<std::uint16_t>(std::stoi(s.substr(x + 1))));
  };
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    EmuFixture f;
    std::string sz;
    if (!(words >> f.name >> sz)) continue;
    std::tie(f.cols, f.rows) = size(sz);
    while (words >> sz) f.resizes.push_back(size(sz));
    out.push_back(f);
  }
  return out;
}

}  // namespace quarlo::test
