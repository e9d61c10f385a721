// Reading the page's argument payloads: repeats, and the permission patch.
#include <gtest/gtest.h>

#include "quarlo-desktop/src/lib/ipc/ipc_args.h"

namespace quarlo::desktop {
namespace {

using json::Json;

PermissionsPatch patch_of(std::string_view text) {
  auto payload = IpcPayload::from_json_text(std::string(R"({"patch":)") + std::string(text) + "}");
  auto patch = read_permissions_patch_arg("admin_set_device_permissions", "patch", payload);
  EXPECT_TRUE(patch) << text << ": " << (patch ? "" : patch.error());
  return patch ? *patch : PermissionsPatch{};
}

TEST(IpcArgs, APatchGivesOnlyWhatItSets) {
  EXPECT_EQ(patch_of("{}"), PermissionsPatch{});
  EXPECT_EQ(patch_of(R"({"role":null,"canGit":null})"), PermissionsPatch{});
  EXPECT_EQ(patch_of(R"({"unknown":[1,{"x":2}],"canPushy":"no"})"), PermissionsPatch{});

  PermissionsPatch git_off;
  git_off.can_git = false;
  EXPECT_EQ(patch_of(R"({"canGit":false})"), git_off);

  auto cleared = patch_of(R"({"allowedRoots":null})");
  EXPECT_TRUE(cleared.allowed_roots.given);
  EXPECT_FALSE(cleared.allowed_roots.list);
  EXPECT_FALSE(cleared.allowed_sessions.given);

  auto emptied = patch_of(R"({"allowedRoots":[]})");
  EXPECT_TRUE(emptied.allowed_roots.given);
  ASSERT_TRUE(emptied.allowed_roots.list);
  EXPECT_TRUE(emptied.allowed_roots.list->empty());

  auto full = patch_of(R"({"role":"view","canCreate":true,"allowedSessions":["s1"],"allowedAgents":["a"],)"
                       R"("canWriteFiles":true,"canCapture":false,"canKill":true,"canPreview":false,)"
                       R"("canBrowseFiles":true,"canReadHistory":false,"canPush":true})");
  EXPECT_EQ(full.role, "view");
  EXPECT_EQ(full.can_create, true);
  EXPECT_EQ(full.allowed_sessions.list, std::vector<std::string>{"s1"});
  EXPECT_FALSE(full.allowed_roots.given);
  EXPECT_EQ(full.allowed_agents.list, std::vector<std::string>{"a"});
  EXPECT_EQ(full.can_write_files, true);
  EXPECT_EQ(full.can_git, std::nullopt);
  EXPECT_EQ(full.can_capture, false);
  EXPECT_EQ(full.can_kill, true);
  EXPECT_EQ(full.can_preview, false);
  EXPECT_EQ(full.can_browse_files, true);
  EXPECT_EQ(full.can_read_history, false);
  EXPECT_EQ(full.can_push, true);

  // The record layer's list form: member values in the table's order.
  auto listed = patch_of(R"(["full",true,null])");
  EXPECT_EQ(listed.role, "full");
  EXPECT_EQ(listed.can_create, true);
  EXPECT_TRUE(listed.allowed_sessions.given);
  EXPECT_FALSE(listed.allowed_sessions.list);
  EXPECT_FALSE(listed.allowed_roots.given);
}

TEST(IpcArgs, RepeatsKeepTheLastValueAndAreNotedPerMember) {
  auto p = IpcPayload::from_json_text(
      R"({"id":"a","id":"b","patch":{"canKill":true,"x":{"y":1,"y":2},"canKill":false},"other":{"k":1,"k":2}})");
  ASSERT_TRUE(p.member("id"));
  EXPECT_EQ(*p.member("id"), "b");
  EXPECT_EQ(p.repeats_in("patch"), std::vector<std::string>{"canKill"});
  EXPECT_EQ(p.repeats_in("other"), std::vector<std::string>{"k"});
  EXPECT_TRUE(p.repeats_in("id").empty());
  EXPECT_EQ((*p.member("patch"))["canKill"], false);

  // A member given again drops what the earlier value repeated.
  auto again = IpcPayload::from_json_text(R"({"patch":{"a":1,"a":2},"patch":{"a":3}})");
  EXPECT_TRUE(again.repeats_in("patch").empty());

  // Text that does not parse is no object: every member is absent.
  auto broken = IpcPayload::from_json_text(R"({"on":true)");
  EXPECT_FALSE(broken.member("on"));
  EXPECT_EQ(read_bool_arg("c", "on", broken).error(), "invalid args `on` for command `c`: command c missing required key on");
  auto deep = IpcPayload::from_json_text(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_FALSE(deep.member("on"));
}

TEST(IpcArgs, OptionalArgumentsTreatNullAsNotGiven) {
  auto p = IpcPayload::from_json_text(R"({"a":null,"n":7,"f":2.5,"l":["x"]})");
  EXPECT_EQ(*read_opt_text_arg("c", "a", p), std::nullopt);
  EXPECT_EQ(*read_opt_bool_arg("c", "a", p), std::nullopt);
  EXPECT_EQ(*read_opt_u32_arg("c", "a", p), std::nullopt);
  EXPECT_EQ(*read_opt_u32_arg("c", "n", p), 7u);
  EXPECT_EQ(read_opt_number_arg("c", "n", p)->value().dump(), "7");
  EXPECT_EQ(read_opt_number_arg("c", "f", p)->value().dump(), "2.5");
  EXPECT_EQ(*read_opt_text_list_arg("c", "l", p), std::vector<std::string>{"x"});
  EXPECT_EQ(*read_any_arg("c", "a", p), Json(nullptr));
  EXPECT_EQ(read_any_arg("c", "z", p).error(), "invalid args `z` for command `c`: command c missing required key z");
}

}  // namespace
}  // namespace quarlo::desktop
