// Feedback notes, piece by piece: pictures decoded and measured (with cut
// and lying JPEGs that must not be read past their end), the typed note,
// the queue file, and the prompt check over a store with a scripted screen.
#include "capture/feedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "attention/attention.h"
#include "auth/request_auth.h"
#include "lib/encoding.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using feedback::decode_picture;
using feedback::PictureError;

std::string b64(std::string_view bytes) { return base64_encode(bytes); }
std::string png_url(std::string_view bytes) { return "data:image/png;base64," + b64(bytes); }
std::string jpeg_url(std::string_view bytes) { return "data:image/jpeg;base64," + b64(bytes); }

std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A JPEG of nothing but markers: start of image, a short APP0 segment, two
// fill bytes, then a baseline start-of-frame marker declaring the size.
std::string tiny_jpeg(std::uint16_t width, std::uint16_t height) {
  std::string s = bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46});
  s += bytes_of({0xFF, 0xFF});  // a fill byte before the next marker
  s += bytes_of({0xFF, 0xC0, 0x00, 0x0B, 0x08, height >> 8, height & 0xFF, width >> 8,
                 width & 0xFF, 0x01, 0x01, 0x11, 0x00});
  s += bytes_of({0xFF, 0xD9});
  return s;
}

// Where a real JPEG's start-of-frame marker sits.
std::size_t sof_offset(const std::string& jpeg) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xC0)
      return i;
  ADD_FAILURE() << "no start-of-frame marker";
  return 0;
}

TEST(FeedbackPicture, AcceptedPicturesKeepTheirBytesAndExtension) {
  const std::string png = test::png_picture(20, 10, {1, 2, 3});
  const std::string jpeg = test::jpeg_picture(20, 10, {1, 2, 3});
  struct Case {
    std::string what, image, bytes, ext;
  } cases[] = {
      {"png data URL", png_url(png), png, "png"},
      {"jpeg data URL", jpeg_url(jpeg), jpeg, "jpg"},
      {"bare base64 of a PNG", b64(png), png, "png"},
      {"bare base64 of a JPEG, spaces around", "  " + b64(jpeg) + "\n", jpeg, "jpg"},
      {"a PNG header of 4096 by 4096", png_url(test::png_header_only(4096, 4096)),
       test::png_header_only(4096, 4096), "png"},
      {"a JPEG with a fill byte before its frame", jpeg_url(tiny_jpeg(64, 32)), tiny_jpeg(64, 32),
       "jpg"},
      {"a JPEG of 4096 by 4096", b64(tiny_jpeg(4096, 4096)), tiny_jpeg(4096, 4096), "jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_picture(c.image);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->ext, c.ext);
  }
}

TEST(FeedbackPicture, RefusedPicturesSayWhy) {
  const std::string png = test::png_picture(20, 10, {1, 2, 3});
  const std::string jpeg = test::jpeg_picture(40, 30, {9, 9, 9}, true);
  const std::size_t sof = sof_offset(jpeg);
  // A PNG whose base64 ends in padding, to take the padding away.
  std::string padded = b64(png);
  std::string png_1 = png;
  while (padded.back() != '=') {
    png_1 += '\0';
    padded = b64(png_1);
  }
  std::string unpadded = padded;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string spaced = b64(png);
  spaced.insert(8, " ");

  constexpr auto U = PictureError::kUnsupported;
  constexpr auto T = PictureError::kTooLarge;
  struct Case {
    std::string what, image;
    PictureError error;
  } cases[] = {
      {"media type image/jpg", "data:image/jpg;base64," + b64(jpeg), U},
      {"media type in capitals", "data:IMAGE/PNG;base64," + b64(png), U},
      {"a PNG data URL without ;base64,", "data:image/png," + b64(png), U},
      {"base64 with a space inside", "data:image/png;base64," + spaced, U},
      {"base64 without its padding", "data:image/png;base64," + unpadded, U},
      {"not a picture", b64("GIF89a and the rest"), U},
      {"a PNG too short for its header", b64(png.substr(0, 23)), U},
      {"a PNG 0 pixels wide", png_url(test::png_header_only(0, 10)), U},
      {"a PNG 0 pixels high", png_url(test::png_header_only(10, 0)), U},
      {"a PNG 4097 by 1", png_url(test::png_header_only(4097, 1)), T},
      {"a PNG 1 by 4097", png_url(test::png_header_only(1, 4097)), T},
      {"a JPEG 4097 high", b64(tiny_jpeg(10, 4097)), T},
      {"a JPEG 0 wide", b64(tiny_jpeg(0, 10)), U},
      {"a JPEG ending before its start-of-frame marker", b64(jpeg.substr(0, sof)), U},
      {"a JPEG cut 6 bytes after that marker", b64(jpeg.substr(0, sof + 6)), U},
      {"a JPEG cut 8 bytes after that marker", b64(jpeg.substr(0, sof + 8)), U},
      {"a JPEG whose segment length points past the end",
       b64(bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0x00, 0x00, 0x00})), U},
      {"a JPEG shorter than 6 bytes", b64(bytes_of({0xFF, 0xD8, 0xFF, 0xC0, 0x00})), U},
      {"a JPEG whose scan starts before any frame",
       b64(bytes_of({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0, 0, 0, 0})), U},
      {"a JPEG marker without its 0xFF", b64(bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12,
                                                       0xC0, 0, 0, 0, 0, 0, 0, 0})),
       U},
      {"a payload of 11184816 characters", std::string(11184816, 'A'), T},
      {"8388609 decoded bytes", "data:image/png;base64," + std::string(11184812, 'A'), T},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_picture(c.image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FeedbackNote, OneLineWithItsPrefix) {
  struct Case {
    std::optional<std::string> target;
    std::string description;
    std::optional<std::string> screenshot;
    std::string note;
  } cases[] = {
      {"home", "fix header", "/h/a.png",
       "[phone feedback] home \xE2\x80\x94 fix header (screenshot: /h/a.png)"},
      {std::nullopt, "fix header", std::nullopt, "[phone feedback] fix header"},
      {"", "fix header", std::nullopt, "[phone feedback] fix header"},
      // ESC, CR, LF, tab, DEL and a C1 control (U+0085) all become spaces;
      // other text, accents and the dash stay.
      {"a\nb", "x\x1b[2Jy\r\nz\tq\x7fw\xC2\x85v \xC3\xA9", std::nullopt,
       "[phone feedback] a b \xE2\x80\x94 x [2Jy  z q w v \xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feedback::feedback_note_text(c.target, c.description, c.screenshot), c.note);
}

TEST(FeedbackQueue, EntriesAreAppendedWholeAndNeverRewritten) {
  test::TempHome home;
  const std::string path = home.data_dir() + "/FEEDBACK_QUEUE.md";
  EXPECT_EQ(feedback::feedback_queue_path(), path);
  auto first = feedback::append_feedback_queue("2026-01-02T03:04:05Z", "preview", "line one\nline two",
                                               "home", "/x/shot.png");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, path);
  ASSERT_TRUE(feedback::append_feedback_queue("2026-01-02T03:04:06Z", "mirror", "second",
                                              std::string(), std::nullopt));
  ASSERT_TRUE(feedback::append_feedback_queue("2026-01-02T03:04:07Z", "x\n## forged", "third",
                                              std::nullopt, std::nullopt));
  EXPECT_EQ(test::file_text(path),
            "\n## 2026-01-02T03:04:05Z \xE2\x80\x94 preview\n- target: home\n"
            "- screenshot: /x/shot.png\n- request: line one\nline two\n"
            "\n## 2026-01-02T03:04:06Z \xE2\x80\x94 mirror\n- target: \n- request: second\n"
            "\n## 2026-01-02T03:04:07Z \xE2\x80\x94 x\n## forged\n- request: third\n");
  EXPECT_EQ(test::file_mode(path) & 0777, 0600u);
  EXPECT_EQ(test::file_mode(home.data_dir()) & 0777, 0700u);
}

TEST(FeedbackQueue, AFolderInItsPlaceIsAnError) {
  test::TempHome home;
  ASSERT_EQ(::mkdir(home.data_dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home.data_dir() + "/FEEDBACK_QUEUE.md").c_str(), 0700), 0);
  auto r = feedback::append_feedback_queue("2026-01-02T03:04:05Z", "preview", "x", std::nullopt,
                                           std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  // The folder was set to 0700 on the way.
  EXPECT_EQ(test::file_mode(home.data_dir()) & 0777, 0700u);
}

// ---- the prompt check over a store whose screen the test scripts ----

class PromptCheck : public testing::Test {
 protected:
  PromptCheck() {
    AttentionHooks hooks;
    hooks.capture = [this](std::string_view) -> std::optional<std::string> {
      ++captures_;
      return screen_;
    };
    store_ = std::make_unique<AttentionStore>(AuthClocks{}, std::move(hooks));
  }
  bool open(bool* ran = nullptr) {
    return feedback::prompt_is_open(*store_, "s1", [&] {
      if (ran) *ran = true;
      // The store's lock is held while this runs.
      EXPECT_FALSE(store_->records_mu.try_lock());
    });
  }

  std::optional<std::string> screen_;
  int captures_ = 0;
  std::unique_ptr<AttentionStore> store_;
};

constexpr const char* kQuestion = "Edit config.json\nDo you want to proceed? (y/n)\n";

TEST_F(PromptCheck, WithoutARecordTheFreshScreenDecides) {
  screen_ = std::nullopt;
  bool ran = false;
  EXPECT_FALSE(open(&ran));
  EXPECT_TRUE(ran);
  screen_ = "$ ls\nfile.txt\n";
  EXPECT_FALSE(open());
  screen_ = kQuestion;
  ran = false;
  EXPECT_TRUE(open(&ran));
  EXPECT_FALSE(ran);
  // Colours on the screen do not hide the question.
  screen_ = "\x1b[1mDo you want to proceed?\x1b[0m (y/n)\n";
  EXPECT_TRUE(open());
  EXPECT_EQ(captures_, 4);
}

TEST_F(PromptCheck, ARecordWaitingForTheUserIsOpenUntilTheUserTypes) {
  screen_ = "$ \n";
  {
    std::lock_guard lock(store_->records_mu);
    auto& r = store_->records["s1"];
    r.prompt_notified = true;
  }
  EXPECT_TRUE(open());
  attention_note_user_input(*store_, "s1");
  EXPECT_FALSE(open());
}

TEST_F(PromptCheck, KeptOutputCountsWhenItChangedOrThereIsNoScreen) {
  attention_feed_output(*store_, "s1", std::string("claude"), "Do you want to proceed? (y/n)\n");
  // The screen moved on, and the kept output did not change since the first look.
  screen_ = "$ \n";
  EXPECT_FALSE(open());
  // Without a screen the kept output decides.
  screen_ = std::nullopt;
  EXPECT_TRUE(open());
}

}  // namespace
}  // namespace quarlo
