// The check of the shipped `quarlo` against the build's pin, and the copy
// the build ships beside the desktop program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "lib/digest.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/bundled.h"
#include "support/scoped_hook.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kNotUsable = "missing, a symlink, relative or not executable";
constexpr const char* kNoPin = "this build has no pin for the bundled tool";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An executable stand-in with its pin.
struct Tool {
  test::TempDir dir;
  std::string bytes = "#!/bin/sh\necho stand-in\n" + random_hex(64);
  std::string path = dir.file("resources/quarlo");
  std::string pin = sha256_hex(bytes);
  Tool() { test::put_file(path, bytes, 0755); }
};

std::string refusal(const std::string& path, std::string_view pin) {
  auto r = check_shipped_tool(path, pin);
  if (r) return "accepted (" + std::string(r->method) + ")";
  return r.error();
}

TEST(ShippedTool, TheBuildsOwnCopyPassesWithTheBuiltInPin) {
  const std::string shipped = QUARLO_SHIPPED_TOOL;
  auto r = check_shipped_tool(shipped, built_in_tool_pin());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, shipped);
  EXPECT_EQ(r->method, "hash pin");
  auto upper_case = check_shipped_tool(shipped, upper(std::string(built_in_tool_pin())));
  ASSERT_TRUE(upper_case) << upper_case.error();
  EXPECT_EQ(upper_case->method, "hash pin");
}

TEST(ShippedTool, AStandInWithItsPinIsAcceptedAndOneChangedByteIsNot) {
  Tool t;
  auto r = check_shipped_tool(t.path, t.pin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, t.path);
  EXPECT_EQ(r->method, kAcceptedByPin);

  std::string changed = t.bytes;
  changed[changed.size() / 2] ^= 0x01;
  test::put_file(t.path, changed, 0755);
  EXPECT_EQ(refusal(t.path, t.pin), "bundled tool does not match this build's hash pin");
}

TEST(ShippedTool, AnEmptyFilePassesOnlyWithThePinOfNothing) {
  test::TempDir dir;
  const std::string path = dir.file("quarlo");
  test::put_file(path, "", 0700);
  EXPECT_EQ(refusal(path, sha256_hex("")), "accepted (hash pin)");
  EXPECT_EQ(refusal(path, sha256_hex("x")), "bundled tool does not match this build's hash pin");
}

TEST(ShippedTool, PathsThatAreNotAnExecutableFileAreRefusedFirst) {
  Tool t;
  test::TempDir other;
  const std::string link = other.file("quarlo-link");
  ASSERT_EQ(::symlink(t.path.c_str(), link.c_str()), 0);
  const std::string folder = other.file("folder");
  ASSERT_TRUE(make_dirs(folder, 0755));
  const std::string plain = other.file("plain");
  test::put_file(plain, t.bytes, 0644);

  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {
      {"a symbolic link to a valid copy", link},
      {"a relative path", "resources/quarlo"},
      {"an empty path", ""},
      {"a folder", folder},
      {"mode 0644", plain},
      {"missing", other.file("none")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.path, t.pin), kNotUsable);
  }
  // Relative to the tool's folder the path names the valid copy, and still does not count.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.dir.path().c_str()), 0);
  std::string relative = refusal("resources/quarlo", t.pin);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(relative, kNotUsable);
}

TEST(ShippedTool, PinsThatAreNotSixtyFourHexDigitsMeanNoPin) {
  Tool t;
  const std::string rows[] = {
      t.pin.substr(0, 63),
      t.pin.substr(0, 63) + "g",
      "",
      t.pin + "0",
      " " + t.pin.substr(1),
  };
  for (const std::string& pin : rows) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(refusal(t.path, pin), kNoPin);
  }
}

TEST(ShippedTool, ChangesBetweenTheStepsAreCaught) {
  struct Row {
    const char* name;
    const char* point;
    void (*change)(const Tool&, const std::string& spare);
    const char* reason;
  };
  const Row rows[] = {
      {"removed after the path check", "shipped tool: after the path check",
       [](const Tool& t, const std::string&) { ::unlink(t.path.c_str()); }, "bundled tool missing"},
      {"a folder put there after the path check", "shipped tool: after the path check",
       [](const Tool& t, const std::string&) { test::put_folder_in_place_of(t.path); },
       "bundled tool is not a regular file"},
      {"another file renamed over it after the second status", "shipped tool: after the second status",
       [](const Tool& t, const std::string& spare) { ::rename(spare.c_str(), t.path.c_str()); },
       "bundled tool changed while being checked"},
      {"removed after the second status", "shipped tool: after the second status",
       [](const Tool& t, const std::string&) { ::unlink(t.path.c_str()); }, "bundled tool unreadable"},
      {"a link put there after the second status", "shipped tool: after the second status",
       [](const Tool& t, const std::string& spare) {
         ::unlink(t.path.c_str());
         (void)!::symlink(spare.c_str(), t.path.c_str());
       },
       "bundled tool unreadable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tool t;
    // The same bytes in another file: only its identity differs.
    const std::string spare = t.dir.file("spare");
    test::put_file(spare, t.bytes, 0755);
    test::ScopedHook hook(row.point, [&] { row.change(t, spare); });
    EXPECT_EQ(refusal(t.path, t.pin), row.reason);
  }
}

TEST(ShippedTool, TheContextNamesTheCopyBesideTheRunningProgram) {
  auto c = desktop_context();
  ASSERT_TRUE(c.resource_dir);
  EXPECT_EQ(c.shipped_program, *c.resource_dir + "/resources/quarlo");
}

TEST(ShippedTool, TheShippedCopyLeavesTheServiceToTheApp) {
  test::TempHome home;
  auto r = test::run_process({QUARLO_SHIPPED_TOOL, "start"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "quarlo: on this computer the Quarlo app runs it — open or quit the app\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quarlo::desktop
