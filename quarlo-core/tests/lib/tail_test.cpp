// The end of a log read backwards in blocks: the lines collect_lines would
// give for the whole file, without ever holding more than the answer.
#include "lib/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/lines.h"
#include "support/alloc_probe.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using Lines = std::vector<std::string>;

TEST(ReadLastLines, AgreesWithSplittingTheWholeFile) {
  test::TempDir dir;
  const std::string path = dir.file("log");
  struct Case {
    std::string text;
    std::size_t n;
    Lines want;
  };
  const Case cases[] = {
      {"", 5, {}},
      {"\n", 5, {""}},
      {"\n\n", 1, {""}},
      {"one", 5, {"one"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\nb\nc", 7, {"a", "b", "c"}},
      {"a\r\nb\r\n", 1, {"b"}},
      {"a\r\nb\r", 1, {"b"}},
      {"a\n\n\nb\n", 3, {"", "", "b"}},
      {"caf\xc3\xa9\nok\n", 2, {"caf\xc3\xa9", "ok"}},
      {"a\nb\n", 0, {}},
  };
  for (const auto& c : cases) {
    test::put_file(path, c.text);
    EXPECT_EQ(read_last_lines(path, c.n), c.want) << testing::PrintToString(c.text) << " " << c.n;
  }
}

TEST(ReadLastLines, LinesAcrossBlockBoundariesComeOutWhole) {
  test::TempDir dir;
  const std::string path = dir.file("log");
  // Lines of many lengths, so line feeds fall on, before and after every
  // block edge.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += std::string(static_cast<std::size_t>(i % 97), 'x') +
                                         std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
  test::put_file(path, text);
  const Lines all = collect_lines(text);
  for (std::size_t n : {1u, 2u, 199u, 200u, 2000u, 3999u, 4000u, 4001u}) {
    Lines want(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    EXPECT_EQ(read_last_lines(path, n), want) << n;
  }
}

TEST(ReadLastLines, WhatCannotBeReadAsTextGivesNoLines) {
  test::TempDir dir;
  EXPECT_TRUE(read_last_lines(dir.file("missing"), 10).empty());
  EXPECT_TRUE(read_last_lines(dir.path(), 10).empty());  // a folder
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(read_last_lines(dir.file("fifo"), 10).empty());  // and does not hang
  // Invalid UTF-8 among the lines read; before them it is never seen.
  test::put_file(dir.file("bad"), "\xff\xfe old\nnew\nlast\n");
  EXPECT_TRUE(read_last_lines(dir.file("bad"), 3).empty());
  EXPECT_EQ(read_last_lines(dir.file("bad"), 2), (Lines{"new", "last"}));
}

TEST(ReadLastLines, TheLossyReaderMendsBadBytesAndTellsAMissingFileFromAnEmptyOne) {
  test::TempDir dir;
  EXPECT_EQ(read_last_lines_lossy(dir.file("missing"), 10), std::nullopt);
  EXPECT_EQ(read_last_lines_lossy(dir.path(), 10), std::nullopt);
  test::put_file(dir.file("empty"), "");
  EXPECT_EQ(read_last_lines_lossy(dir.file("empty"), 10), Lines{});
  test::put_file(dir.file("bad"), "\xff old\nn\xc3w\r\nlast\n");
  EXPECT_EQ(read_last_lines_lossy(dir.file("bad"), 3),
            (Lines{"\xef\xbf\xbd old", "n\xef\xbf\xbdw", "last"}));
  EXPECT_EQ(read_last_lines_lossy(dir.file("bad"), 1), Lines{"last"});
}

TEST(ReadLastLines, AGigabyteLogIsReadFromItsEndOnly) {
  test::TempDir dir;
  const std::string path = dir.file("server.log");
  // 1 GiB: a hole of zero bytes (one huge "line"), then 3000 real lines.
  std::string tail_text;
  for (int i = 0; i < 3000; ++i) tail_text += "line " + std::to_string(i) + "\n";
  constexpr off_t kGiB = off_t{1} << 30;
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), kGiB - static_cast<off_t>(tail_text.size())), 0);
    ASSERT_EQ(::pwrite(fd.get(), tail_text.data(), tail_text.size(),
                       kGiB - static_cast<off_t>(tail_text.size())),
              static_cast<ssize_t>(tail_text.size()));
  }
  Lines got;
  std::size_t peak = 0;
  {
    test::AllocProbe probe;
    got = read_last_lines(path, 2000);
    peak = probe.peak();
  }
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got.front(), "line 1000");
  EXPECT_EQ(got.back(), "line 2999");
  // The answer is about 20 KB; a few blocks of reading room on top.
  EXPECT_LT(peak, std::size_t{1} << 20);

  // Asked for more lines than the end holds, the reader stops at its limit
  // instead of taking in the hole: only whole lines within it come back, so
  // the first line, which begins in the hole, is left out.
  Lines capped;
  {
    test::AllocProbe probe;
    capped = read_last_lines(path, 5000, std::size_t{1} << 20);
    peak = probe.peak();
  }
  ASSERT_EQ(capped.size(), 2999u);
  EXPECT_EQ(capped.front(), "line 1");
  EXPECT_LT(peak, std::size_t{3} << 20);
}

TEST(ReadLastLines, ALineLongerThanTheLimitIsLeftOutNotCut) {
  test::TempDir dir;
  const std::string path = dir.file("log");
  test::put_file(path, "old\n" + std::string(300000, 'y') + "\nshort\n");
  EXPECT_EQ(read_last_lines(path, 3, 100000), (Lines{"short"}));
  test::put_file(path, std::string(300000, 'y'));
  EXPECT_TRUE(read_last_lines(path, 3, 100000).empty());
  EXPECT_EQ(read_last_lines(path, 3).size(), 1u);  // within the default limit
}

}  // namespace
}  // namespace quarlo
