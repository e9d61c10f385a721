// The file operations on temporary folders: image recognition, the text
// reader's limits, writes that never mix or leave temporary files and keep
// permission bits, and deletes that remove links, never their targets.
#include "files/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "lib/digest.h"
#include "lib/test_hooks.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using Kind = FileError::Kind;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);

class FileOps : public testing::Test {
 protected:
  FileOps() {
    root_ = fs::canonical(home_.path()).string() + "/w";
    fs::create_directories(root_);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  void put(const std::string& name, std::string_view data, mode_t mode = 0644) const {
    test::put_file(at(name), data, mode);
  }
  // Names in the folder that look like a write's temporary file.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".") && n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
  }

  test::TempHome home_;
  std::string root_;
};

TEST(SniffImageType, TheFirstMatchingRowWins) {
  struct Case {
    std::string head;
    std::optional<std::string_view> mime;
  } cases[] = {
      {kPng.substr(0, 8), "image/png"},
      {kPng.substr(0, 7), std::nullopt},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF", std::nullopt},
      {"BM", "image/bmp"},
      {"B", std::nullopt},
      {std::string("\0\0\x01\0", 4), "image/x-icon"},
      {std::string("\0\0\x02\0", 4), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.head), c.mime) << c.head;
}

TEST_F(FileOps, TheTextReaderStopsAtItsLimitAndReplacesBadBytes) {
  const std::string exact(kTextLimit, 'a');
  put("exact.txt", exact);
  auto whole = read_text_file(root_, "exact.txt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->content->size(), kTextLimit);
  EXPECT_EQ(whole->hash, sha256_hex(exact));
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->size, kTextLimit);

  put("longer.txt", exact + "b");
  auto longer = read_text_file(root_, "longer.txt");
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer->content, exact);
  EXPECT_EQ(longer->hash, std::nullopt);
  EXPECT_TRUE(longer->truncated);
  EXPECT_EQ(longer->size, kTextLimit + 1);

  // A three-byte character cut by the limit.
  put("cut.txt", std::string(kTextLimit - 1, 'a') + "\xE2\x82\xAC");
  auto cut = read_text_file(root_, "cut.txt");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->content->ends_with("a\xEF\xBF\xBD"));
  EXPECT_EQ(cut->content->size(), kTextLimit - 1 + 3);

  put("bad.txt", "a\xC3(b\xF0\x9F\x98z");
  EXPECT_EQ(*read_text_file(root_, "bad.txt")->content, "a\xEF\xBF\xBD(b\xEF\xBF\xBDz");

  put("empty.txt", "");
  auto empty = read_text_file(root_, "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(empty->binary);
}

TEST_F(FileOps, AZeroByteEarlyEnoughMakesAFileBinary) {
  std::string at_8191(kBinaryWindow + 10, 'x');
  at_8191[8191] = '\0';
  std::string at_8192(kBinaryWindow + 10, 'x');
  at_8192[8192] = '\0';
  put("8191.bin", at_8191);
  put("8192.bin", at_8192);
  put("image.png", kPng);
  auto binary = read_text_file(root_, "8191.bin");
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_FALSE(binary->content);
  EXPECT_FALSE(binary->mime);
  EXPECT_EQ(binary->hash, sha256_hex(at_8191));
  EXPECT_FALSE(read_text_file(root_, "8192.bin")->binary);
  auto png = read_text_file(root_, "image.png");
  EXPECT_TRUE(png->binary);
  EXPECT_EQ(png->mime, "image/png");

  // Only regular files are read; a FIFO is never opened.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_directories(at("folder"));
  for (const char* name : {"pipe", "folder", "missing"}) {
    auto r = read_text_file(root_, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, Kind::kNotFound) << name;
  }
}

TEST_F(FileOps, ImagesAreRecognisedFirstAndSizedSecond) {
  put("big.jpg", "\xFF\xD8\xFF" + std::string(kImageLimit - 3, 'j'));
  put("huge.jpg", "\xFF\xD8\xFF" + std::string(5000000 - 3, 'j'));
  put("one", "B");
  put("text.txt", "hello");
  auto big = read_image_file(root_, "big.jpg");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->mime, "image/jpeg");
  EXPECT_EQ(big->bytes.size(), kImageLimit);
  EXPECT_EQ(read_image_file(root_, "huge.jpg").error().kind, Kind::kTooLarge);
  EXPECT_EQ(read_image_file(root_, "one").error().kind, Kind::kNotAnImage);
  EXPECT_EQ(read_image_file(root_, "text.txt").error().kind, Kind::kNotAnImage);
  fs::create_directories(at("folder"));
  EXPECT_EQ(read_image_file(root_, "folder").error().kind, Kind::kNotFound);
}

TEST_F(FileOps, AWriteReplacesTheFileWholeAndKeepsItsPermissionBits) {
  put("a.txt", "old", 0640);
  auto written = write_file(root_, "a.txt", true, "x", sha256_hex("old"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->hash, sha256_hex("x"));
  EXPECT_EQ(written->size, 1u);
  EXPECT_EQ(test::file_text(at("a.txt")), "x");
  EXPECT_EQ(test::file_mode(at("a.txt")), 0640u);
  EXPECT_TRUE(temporaries().empty());

  struct Case {
    std::optional<std::string> base;
    Kind kind;
  } conflicts[] = {{sha256_hex("old"), Kind::kConflict},
                   {"", Kind::kConflict},
                   {"2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881",
                    Kind::kConflict}};
  for (const auto& c : conflicts)
    EXPECT_EQ(write_file(root_, "a.txt", true, "y", c.base).error().kind, c.kind);
  EXPECT_TRUE(write_file(root_, "a.txt", true, "y", std::nullopt));
  EXPECT_EQ(test::file_text(at("a.txt")), "y");

  EXPECT_EQ(write_file(root_, "a.txt", true, std::string(kTextLimit + 1, 'z'), std::nullopt)
                .error()
                .kind,
            Kind::kTooLarge);
  EXPECT_EQ(write_file(root_, "a.txt", false, "z", std::nullopt).error().kind, Kind::kReadOnly);
  put("big.txt", std::string(kTextLimit + 1, 'b'));
  EXPECT_EQ(write_file(root_, "big.txt", true, "z", "anything").error().kind, Kind::kConflict);
  // Only existing regular files.
  fs::create_directories(at("folder"));
  EXPECT_EQ(write_file(root_, "new.txt", true, "z", std::nullopt).error().kind, Kind::kNotFound);
  EXPECT_EQ(write_file(root_, "folder", true, "z", std::nullopt).error().kind, Kind::kNotFound);
  EXPECT_FALSE(fs::exists(at("new.txt")));
}

TEST_F(FileOps, AWriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
  put("b.txt", "target");
  ASSERT_EQ(::symlink("b.txt", at("a.txt").c_str()), 0);
  ASSERT_TRUE(write_file(root_, "a.txt", true, "new", std::nullopt));
  EXPECT_EQ(test::file_text(at("b.txt")), "new");
  EXPECT_TRUE(fs::is_symlink(at("a.txt")));
}

TEST_F(FileOps, ALinkUnderAPredictableTemporaryNameRedirectsNothing) {
  put("a.txt", "mine");
  test::put_file(home_.path() + "/victim", "keep");
  const std::string planted = ".a.txt." + std::to_string(::getpid()) + ".tmp";
  ASSERT_EQ(::symlink((home_.path() + "/victim").c_str(), at(planted).c_str()), 0);
  ASSERT_TRUE(write_file(root_, "a.txt", true, "written", std::nullopt));
  EXPECT_EQ(test::file_text(at("a.txt")), "written");
  EXPECT_EQ(test::file_text(home_.path() + "/victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(at(planted)));
}

TEST_F(FileOps, AFailedRenameLeavesNoTemporaryFile) {
  put("a.txt", "before");
  set_test_hook("write_file: before the rename", [this] {
    fs::remove(at("a.txt"));
    fs::create_directories(at("a.txt/inside"));
  });
  auto r = write_file(root_, "a.txt", true, "after", std::nullopt);
  set_test_hook("write_file: before the rename", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kIo);
  EXPECT_FALSE(r.error().io_text.empty());
  EXPECT_TRUE(fs::is_directory(at("a.txt")));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileOps, ConcurrentWritesOfOneFileNeverMix) {
  put("a.txt", "start");
  constexpr int kWriters = 50;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.emplace_back(1 << 20, static_cast<char>('A' + i % 50));
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      if (write_file(root_, "a.txt", true, contents[i], std::nullopt)) ++ok;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  const std::string final_text = test::file_text(at("a.txt"));
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileOps, ADeleteRemovesFilesAndLinksButNeverFoldersOrTargets) {
  put("a.txt", "1");
  test::put_file(home_.path() + "/outside.txt", "kept");
  ASSERT_EQ(::symlink((home_.path() + "/outside.txt").c_str(), at("out").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", at("dangling").c_str()), 0);
  fs::create_directories(at("folder"));

  EXPECT_EQ(*delete_file(root_, "/a.txt", true), 1u);
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_TRUE(delete_file(root_, "out", true));
  EXPECT_FALSE(fs::is_symlink(at("out")));
  EXPECT_EQ(test::file_text(home_.path() + "/outside.txt"), "kept");
  EXPECT_TRUE(delete_file(root_, "dangling", true));
  EXPECT_EQ(delete_file(root_, "folder", true).error().kind, Kind::kIsDirectory);
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(delete_file(root_, "missing", true).error().kind, Kind::kNotFound);
  EXPECT_EQ(delete_file(root_, "../w", true).error().kind, Kind::kDenied);
  put("b.txt", "2");
  EXPECT_EQ(delete_file(root_, "b.txt", false).error().kind, Kind::kReadOnly);
  EXPECT_TRUE(fs::exists(at("b.txt")));
}

}  // namespace
}  // namespace quarlo
