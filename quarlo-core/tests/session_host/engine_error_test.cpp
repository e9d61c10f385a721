#include "session_host/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarlo {
namespace {

TEST(SessionEngineError, Texts) {
  struct Case {
    SessionEngineError error;
    const char* text;
  } cases[] = {
      {SessionEngineError::unsafe_id("../x"), "unsafe session id: ../x"},
      {SessionEngineError::unsafe_id(""), "unsafe session id: "},
      {SessionEngineError::unavailable(),
       "Sessions can't be started on this computer right now. Update Quarlo on the computer, then "
       "try again."},
      {SessionEngineError::io(IoError::from_errno(ENOENT)),
       "could not start the session engine: No such file or directory"},
      {SessionEngineError::refused("can't find session: abc"),
       "the session engine refused (None): can't find session: abc"},
      // The message is trimmed; the status shows only when there is one.
      {SessionEngineError::refused(" \t exited\r\n"), "the session engine refused (None): exited"},
      {SessionEngineError::refused("   "), "the session engine refused (None): "},
      {SessionEngineError::refused("a b", 409), "the session engine refused (Some(409)): a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SessionEngineError, KindsCarryTheirValues) {
  auto e = SessionEngineError::refused("forbidden");
  ASSERT_TRUE(e.is<SessionEngineError::Refused>());
  EXPECT_FALSE(e.is<SessionEngineError::Unavailable>());
  EXPECT_EQ(e.get<SessionEngineError::Refused>()->message, "forbidden");
  EXPECT_FALSE(e.get<SessionEngineError::Refused>()->status);
  EXPECT_EQ(SessionEngineError::unsafe_id("x y").get<SessionEngineError::UnsafeId>()->id, "x y");
  EXPECT_EQ(SessionEngineError::io(IoError::from_errno(EACCES))
                .get<SessionEngineError::Io>()
                ->error.os_errno,
            EACCES);
}

}  // namespace
}  // namespace quarlo
