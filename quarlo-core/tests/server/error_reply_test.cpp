// The shared error replies: statuses, exact texts, extra members and their
// byte order.
#include "server/error_reply.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

struct Expect {
  unsigned status;
  const char* body;
};

void expect_reply(const ErrorReply& r, Expect e) {
  EXPECT_EQ(r.status, e.status) << e.body;
  EXPECT_EQ(r.body_text(), e.body);
}

TEST(ErrorReplies, SharedRepliesHaveTheirStatusesAndTexts) {
  expect_reply(role_not_permitted_reply(permission_label::kFileEditing),
               {403, R"({"error":"role: file editing not permitted"})"});
  expect_reply(not_found_reply(), {404, R"({"error":"not found"})"});
  expect_reply(path_required_reply(), {400, R"({"error":"path required"})"});
  expect_reply(bad_request_reply("devices must name at least one device"),
               {400, R"({"error":"devices must name at least one device"})"});
  expect_reply(folder_outside_roots_reply(),
               {403, R"({"error":"this session's folder is outside the allowed folders"})"});
  expect_reply(session_pin_failed_reply(),
               {503, R"({"error":"Could not limit who can open this session, so it was not created. Please try again."})"});
  expect_reply(slow_down_reply(), {429, R"({"error":"slow down"})"});
  expect_reply(already_paired_reply("d-1", "Ann's phone"),
               {409, R"({"alreadyPaired":true,"deviceId":"d-1","error":"this device is already paired as 'Ann's phone'"})"});
}

TEST(ErrorReplies, PromptOpenCarriesAQueueOnlyWhenGiven) {
  const char* text =
      "The agent is asking you something. Answer it first, then send your note again.";
  auto without = prompt_open_reply(std::nullopt);
  EXPECT_EQ(without.status, 409u);
  EXPECT_EQ(without.body_text(),
            std::string(R"({"code":"prompt_open","error":")") + text + R"(","submitted":false})");
  auto with = prompt_open_reply("queued");
  EXPECT_EQ(with.body_text(), std::string(R"({"code":"prompt_open","error":")") + text +
                                  R"(","queue":"queued","submitted":false})");
}

TEST(ErrorReplies, SessionNamesUpTo64BytesPass) {
  EXPECT_FALSE(check_session_name_length(0));
  EXPECT_FALSE(check_session_name_length(64));
  auto r = check_session_name_length(65);
  ASSERT_TRUE(r);
  expect_reply(*r, {400, R"({"error":"that session name is too long: use 64 characters or fewer"})"});
}

TEST(ErrorReplies, SessionStartFailures) {
  auto unavailable = session_create_error_reply(SessionEngineError::unavailable());
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(unavailable.body_text(),
            std::string(R"({"code":"session_engine_unavailable","error":")") +
                kSessionEngineUnavailableText + "\"}");
  expect_reply(session_create_error_reply(SessionEngineError::unsafe_id("a b")),
               {400, R"({"error":"unsafe session id: a b"})"});
  expect_reply(session_create_error_reply(SessionEngineError::refused("exited")),
               {400, R"({"error":"the session engine refused (None): exited"})"});
  // Out of descriptors is the computer's failure, not the caller's.
  expect_reply(session_create_error_reply(SessionEngineError::io(IoError::from_errno(EMFILE))),
               {503, R"({"error":"could not start the session engine: Too many open files"})"});
  // Text a client sent that is not UTF-8 is replaced, never thrown on.
  auto odd = session_create_error_reply(SessionEngineError::unsafe_id("a\xff"));
  EXPECT_EQ(odd.body_text(), "{\"error\":\"unsafe session id: a\xEF\xBF\xBD\"}");
}

TEST(ErrorReplies, FileErrorsHaveOneTableAndDeniedLooksMissing) {
  struct Case {
    FileError error;
    unsigned status;
    const char* text;
    const char* log;
  };
  using K = FileError::Kind;
  const Case cases[] = {
      {FileError::of(K::kConflict), 409, "conflict: file changed on disk", "Conflict"},
      {FileError::of(K::kDenied), 404, "not found", "Denied"},
      {FileError::of(K::kNotFound), 404, "not found", "NotFound"},
      {FileError::of(K::kReadOnly), 403, "writes are disabled", "ReadOnly"},
      {FileError::of(K::kQuotaExceeded), 507, "no room left for uploads on that computer",
       "QuotaExceeded"},
      {FileError::of(K::kNotAnImage), 415, "not an image", "NotAnImage"},
      {FileError::of(K::kIsDirectory), 400, "not a file: refusing to delete a directory",
       "IsDirectory"},
      {FileError::of(K::kTooLarge), 413, "file too large", "TooLarge"},
      {FileError::io("disk on fire"), 500, "disk on fire", "Io(\"disk on fire\")"},
  };
  for (const auto& c : cases) {
    auto r = file_error_reply(c.error);
    EXPECT_EQ(r.status, c.status) << c.log;
    EXPECT_EQ(r.body, json::Json({{"error", c.text}})) << c.log;
    EXPECT_EQ(c.error.log_text(), c.log);
  }
  EXPECT_EQ(file_error_reply(FileError::of(K::kDenied)), file_error_reply(FileError::of(K::kNotFound)));
}

// Folder refusals as the session start routes send them, produced by the
// real folder rules.
TEST(ErrorReplies, SessionFolderRefusals) {
  test::TempHome home;
  test::SettingsEnv settings;
  test::TempDir allowed, elsewhere;
  const std::string missing = allowed.path() + "/gone";

  // No folder anywhere and no allowed folder to choose by default.
  auto required = normalize_session_roots({" ", ""}, "", std::nullopt);
  ASSERT_FALSE(required);
  expect_reply(folder_error_reply(required.error()),
               {400, R"({"code":"folder_required","error":"Choose a folder for this session."})"});

  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", allowed.path());
  // Nine folders are refused before any is looked at, missing ones too.
  std::vector<std::string> nine(9, missing);
  auto too_many = normalize_session_roots(nine, "", std::nullopt);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(folder_error_text(too_many.error()), "at most 8 folders per session");
  expect_reply(folder_error_reply(too_many.error()),
               {400, R"({"error":"at most 8 folders per session"})"});
  std::vector<std::string> eight(8, allowed.path());
  EXPECT_TRUE(normalize_session_roots(eight, "", std::nullopt));

  // The requested text, trimmed, not the path it would resolve to.
  auto gone = normalize_session_roots({"  " + missing + "/../gone  "}, "", std::nullopt);
  ASSERT_FALSE(gone);
  expect_reply(folder_error_reply(gone.error()),
               {400, (R"({"error":"folder does not exist: )" + missing + R"(/../gone"})").c_str()});

  auto outside = normalize_session_roots({elsewhere.path()}, "", std::nullopt);
  ASSERT_FALSE(outside);
  expect_reply(folder_error_reply(outside.error()),
               {403, R"({"error":"folder is outside the allowed folders"})"});
}

}  // namespace
}  // namespace quarlo
