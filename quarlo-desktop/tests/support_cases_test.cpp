// The support-case list: its file, its reading and the command's reply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "quarlo-desktop/src/lib/support_cases.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

class SupportCases : public testing::Test {
 protected:
  SupportCases() {
    context_.home = dir_.path();
    context_.data_dir = dir_.file(".quarlo");
    context_.log_dir = dir_.file("logs");
    context_.support_dir = dir_.file("share/com.orvane.quarlo.desktop");
  }
  std::string path() const { return *context_.support_dir + "/support-cases.json"; }
  void put(std::string_view text) { test::put_file(path(), text); }

  test::TempDir dir_;
  DesktopContext context_;
};

TEST_F(SupportCases, NoFileOrAnEmptyListGivesAnEmptyReply) {
  EXPECT_EQ(support_cases_reply(context_), "[]");
  put("[]");
  EXPECT_EQ(support_cases_reply(context_), "[]");
  put(" \t\r\n[ ]\n");
  EXPECT_EQ(support_cases_reply(context_), "[]");
}

TEST_F(SupportCases, TheNewestCaseComesFirstAndAStatusRefreshChangesOnlyItsCase) {
  add_filed_case(context_, {"A", "ta", "open"});
  add_filed_case(context_, {"B", "tb", "open"});
  EXPECT_TRUE(set_case_status(context_, "A", "closed"));
  EXPECT_FALSE(set_case_status(context_, "C", "closed"));
  EXPECT_EQ(support_cases_reply(context_),
            R"([{"id":"B","token":"tb","status":"open"},{"id":"A","token":"ta","status":"closed"}])");
  EXPECT_EQ(load_support_cases(context_), (std::vector<FiledCase>{{"A", "ta", "closed"}, {"B", "tb", "open"}}));
}

TEST_F(SupportCases, ASecondCaseWithTheSameIdKeepsItsStatus) {
  add_filed_case(context_, {"A", "t1", "open"});
  add_filed_case(context_, {"A", "t2", "open"});
  EXPECT_TRUE(set_case_status(context_, "A", "answered"));
  EXPECT_EQ(load_support_cases(context_), (std::vector<FiledCase>{{"A", "t1", "answered"}, {"A", "t2", "open"}}));
}

TEST_F(SupportCases, ADamagedFileReadsAsNoCases) {
  const char* damaged[] = {
      R"([{"id":"A","token":"t"}])",                                  // no status
      R"([{"id":"A","token":"t","status":"open","id":"B"}])",         // a member twice
      R"([{"id":"A","token":"t","status":"open"}] x)",                // text after the array
      R"([{"id":"A","token":"t","status":null}])",                    // a member of another type
      R"([{"id":"A","token":"t","status":"open"},["B","t","open"]])", // an element that is no object
      R"({"id":"A","token":"t","status":"open"})",                    // no array
      "",
      "[",
  };
  for (const char* text : damaged) {
    put(text);
    EXPECT_EQ(support_cases_reply(context_), "[]") << text;
    EXPECT_TRUE(load_support_cases(context_).empty()) << text;
  }
}

TEST_F(SupportCases, AnExtraMemberIsReadPastAndGoneAfterTheNextSave) {
  put(R"([ {"status":"open", "x":{"deep":[1,2]}, "token":"t", "id":"A"} ])");
  EXPECT_EQ(support_cases_reply(context_), R"([{"id":"A","token":"t","status":"open"}])");
  add_filed_case(context_, {"B", "u", "open"});
  const std::string text = test::file_text(path());
  EXPECT_EQ(text.find("deep"), std::string::npos) << text;
  EXPECT_EQ(load_support_cases(context_), (std::vector<FiledCase>{{"A", "t", "open"}, {"B", "u", "open"}}));
}

TEST_F(SupportCases, QuotesAndBackslashesAreEscapedAndReadBackEqual) {
  const FiledCase odd{"a\"b\\c", "t\"\\", "open"};
  add_filed_case(context_, odd);
  EXPECT_EQ(support_cases_reply(context_), R"([{"id":"a\"b\\c","token":"t\"\\","status":"open"}])");
  EXPECT_NE(test::file_text(path()).find(R"("id": "a\"b\\c")"), std::string::npos);
  EXPECT_EQ(load_support_cases(context_), std::vector<FiledCase>{odd});
}

TEST_F(SupportCases, OneCaseIsSavedPrettyWithoutAFinalLineFeedReadableOnlyByTheUser) {
  save_support_cases(context_, {{"A", "t", "open"}});
  EXPECT_EQ(test::file_text(path()),
            "[\n  {\n    \"id\": \"A\",\n    \"token\": \"t\",\n    \"status\": \"open\"\n  }\n]");
  EXPECT_EQ(test::file_mode(path()), 0600u);
  EXPECT_EQ(test::file_mode(*context_.support_dir), 0700u);
  save_support_cases(context_, {});
  EXPECT_EQ(test::file_text(path()), "[]");
}

TEST_F(SupportCases, ADamagedFileIsCopiedAsideBeforeTheFirstSave) {
  put("[{\"id\":");
  add_filed_case(context_, {"A", "t", "open"});
  EXPECT_EQ(test::damaged_copies(path()), std::vector<std::string>{"[{\"id\":"});
  EXPECT_EQ(load_support_cases(context_), (std::vector<FiledCase>{{"A", "t", "open"}}));
  const std::string log = test::file_text(*context_.log_dir + "/lifecycle.log");
  EXPECT_EQ(log.rfind("support-cases.json could not be read; kept as support-cases.json.damaged-", 0), 0u) << log;
  // A good file is not copied again.
  add_filed_case(context_, {"B", "t", "open"});
  EXPECT_EQ(test::damaged_copies(path()).size(), 1u);
}

TEST_F(SupportCases, SixteenConcurrentFilingsLeaveSixteenCases) {
  std::vector<std::thread> filers;
  for (int i = 0; i < 16; ++i)
    filers.emplace_back([this, i] { add_filed_case(context_, {"case-" + std::to_string(i), "t", "open"}); });
  for (auto& t : filers) t.join();
  EXPECT_EQ(load_support_cases(context_).size(), 16u);
  EXPECT_TRUE(test::damaged_copies(path()).empty());
}

TEST_F(SupportCases, WithoutAHomeThereIsNoListAndNothingIsWritten) {
  DesktopContext homeless;
  homeless.data_dir = ".quarlo";
  EXPECT_FALSE(support_cases_path(homeless));
  add_filed_case(homeless, {"A", "t", "open"});
  EXPECT_EQ(support_cases_reply(homeless), "[]");
}

}  // namespace
}  // namespace quarlo::desktop
