// The detail of a git-commit audit entry: the first line of the message,
// trimmed and cut to 120 characters, and whether anything was left out.
#include "usage/audit_details.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

using json::Json;

TEST(GitCommitAuditDetail, KeepsTheFirstLineTrimmedAndSaysWhatWasLeftOut) {
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "\u00e9";
  struct Case {
    std::string message;
    bool push;
    Json want;
  } cases[] = {
      {std::string(130, 'x'), false,
       {{"message", std::string(120, 'x')}, {"push", false}, {"truncated", true}}},
      {"a\r\nb", true, {{"message", "a"}, {"push", true}, {"truncated", true}}},
      {"  x  ", false, {{"message", "x"}, {"push", false}}},
      {"", false, {{"message", ""}, {"push", false}}},
      {e120, false, {{"message", e120}, {"push", false}}},
      {e120 + "\u00e9", false, {{"message", e120}, {"push", false}, {"truncated", true}}},
      {"fix it\u3000", false, {{"message", "fix it"}, {"push", false}}},
      {"  first line\nmore  ", false, {{"message", "first line"}, {"push", false}, {"truncated", true}}},
      {"only\n  \n", false, {{"message", "only"}, {"push", false}}},
      {"a\rb", false, {{"message", "a\rb"}, {"push", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(git_commit_audit_detail(c.message, c.push), c.want) << c.message;
}

TEST(ReplyKeysDetail, ReadableLabelsOrOnlyTheLength) {
  const struct {
    std::string keys;
    Json want;
  } cases[] = {
      {"", {{"bytes", 0}}},
      {"\r", {{"keys", "Enter"}}},
      {"\r\n\r", {{"keys", "Enter"}}},
      {"y\r", {{"keys", "y+Enter"}}},
      {"Y", {{"keys", "y"}}},
      {"N\n", {{"keys", "n+Enter"}}},
      {"YES", {{"keys", "yes"}}},
      {"No", {{"keys", "no"}}},
      {"\x1b[A", {{"keys", "Up"}}},
      {"\x1b[B", {{"keys", "Down"}}},
      {"\x1b[C\r", {{"keys", "Right+Enter"}}},
      {"\x1b[D", {{"keys", "Left"}}},
      {"\t", {{"keys", "Tab"}}},
      {"\x1b", {{"keys", "Esc"}}},
      {"1", {{"keys", "1"}}},
      {"12\n", {{"keys", "12+Enter"}}},
      {"123", {{"bytes", 3}}},
      {"abc", {{"bytes", 3}}},
      {"hello\n", {{"bytes", 6}}},
      {"yes!", {{"bytes", 4}}},
      {"\x1b[A\x1b[A", {{"bytes", 6}}},
      {"\ry", {{"bytes", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_reply_keys(c.keys), c.want) << c.keys;
}

}  // namespace
}  // namespace quarlo
