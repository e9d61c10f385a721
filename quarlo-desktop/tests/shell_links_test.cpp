// Links and the shell's operations, with a stand-in xdg-open that records
// what it was asked to open.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_harness.h"

namespace quarlo::test {
namespace {

class ShellLinks : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }
  std::vector<std::string> opened_urls() {
    std::vector<std::string> out;
    for (const auto& args : desk_.opened()) {
      EXPECT_EQ(args.size(), 1u) << "the opener takes the URL as its one argument";
      if (!args.empty()) out.push_back(args.front());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  DesktopDesk desk_;
};

// On the first page: links of every kind, laid out where the test clicks
// them as a user would; their centres come back. On any other page: where
// the window is.
constexpr const char* kLinks = R"JS(
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  if (location.pathname !== "/") return { path: location.pathname, rail: !!document.querySelector(".rail") };
  document.body.insertAdjacentHTML("beforeend", `
    <div style="position:fixed;top:40px;left:400px;display:flex;flex-direction:column;gap:12px;z-index:9">
      <a id="ftp" target="_blank" href="ftp://quarlo.test/file">ftp</a>
      <a id="file" target="_blank" href="file:///etc/passwd">file</a>
      <a id="js" target="_blank" href="javascript:void(0)">js</a>
      <a id="plain" href="https://quarlo.test/plain">plain</a>
      <a id="alt" target="_blank" href="https://quarlo.test/alt">alt</a>
      <a id="blank" target="_blank" href="https://quarlo.test/blank">blank</a>
      <a id="ctrl" href="https://quarlo.test/ctrl">ctrl</a>
      <a id="mail" target="_blank" href="mailto:help@quarlo.test">mail</a>
      <a id="tel" target="_blank" href="tel:+15550100">tel</a>
      <a id="own" href="/devices">own</a>
    </div>`);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const at = {};
  for (const a of document.querySelectorAll("a[id]")) {
    const box = a.getBoundingClientRect();
    at[a.id] = [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  }
  return { path: location.pathname, at };
)JS";

TEST_F(ShellLinks, LinksThatMayLeaveGoToTheOpenerWithExactlyTheirUrl) {
  DesktopProcess app(desk_, {.script = kLinks});
  auto win = app.wait_window();
  ASSERT_TRUE(win);
  auto first = app.next_result();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["ok"], true) << first->dump();
  const auto at = (*first)["value"]["at"];
  auto click = [&](const char* id, const char* key = nullptr) {
    ASSERT_TRUE(at.contains(id)) << at.dump();
    const int x = win->x + at[id][0].get<int>(), y = win->y + at[id][1].get<int>();
    std::vector<std::string> argv = {"xdotool"};
    if (key) argv.insert(argv.end(), {"keydown", key});
    argv.insert(argv.end(), {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    if (key) argv.insert(argv.end(), {"keyup", key});
    desk_.run_x(argv);
  };
  // The ones that must not open first: had any of them gone through, it
  // would be among the runs by the time the last good one is recorded.
  for (const char* id : {"ftp", "file", "js", "plain"}) click(id);
  click("alt", "alt");
  click("blank");
  click("ctrl", "ctrl");
  click("mail");
  click("tel");
  ASSERT_TRUE(desk_.wait_opened(4)) << app.errors();
  const std::vector<std::string> want = {"https://quarlo.test/blank", "https://quarlo.test/ctrl",
                                         "mailto:help@quarlo.test", "tel:+15550100"};
  EXPECT_EQ(opened_urls(), want);

  // A page of our own loads in the window itself.
  click("own");
  auto second = app.next_result();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["url"], "quarlo://app/devices");
  EXPECT_EQ((*second)["value"]["path"], "/devices");
  EXPECT_EQ((*second)["value"]["rail"], true);
  EXPECT_EQ(opened_urls(), want);
}

// The shell's operations as the page calls them. The folder chooser comes
// last: the test answers it with Escape.
constexpr const char* kOperations = R"JS(
  const call = (op, args) => quarlo.shell(op, args).then((value) => ({ value }), (error) => ({ error }));
  const out = {};
  out.mail = await call("open_url", { url: "mailto:help@quarlo.test" });
  out.file = await call("open_url", { url: "file:///etc/passwd" });
  out.exit = await call("exit", { code: 0 });
  out.install = await call("update_install", { rid: 7 });
  out.reveal = await call("reveal_file", { path: HOME + "/notes.txt" });
  alert("nobody sees this");
  out.alerted = true;
  out.confirmed = confirm("nobody answers this");
  out.opened = window.open("https://quarlo.test/popup") === null;
  out.picked = await call("pick_folder", { title: "Pick a folder" });
  return out;
)JS";

TEST_F(ShellLinks, ShellOperationsAnswerAndRefuse) {
  put_file(desk_.home() + "/notes.txt", "notes");
  const std::string script = "const HOME = \"" + desk_.home() + "\";\n" + kOperations;
  DesktopProcess app(desk_, {.script = script});
  ASSERT_TRUE(app.wait_window());
  // The chooser: answered with Escape.
  std::optional<WindowInfo> chooser;
  ASSERT_TRUE(wait_until([&] {
    chooser = desk_.window_named("Pick a folder");
    return chooser && chooser->viewable;
  }, std::chrono::seconds(60))) << app.errors();
  desk_.run_x({"xdotool", "windowfocus", "--sync", chooser->id, "key", "Escape"});
  auto r = app.next_result();
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  const auto& v = (*r)["value"];
  EXPECT_EQ(v["mail"], nlohmann::json::parse(R"({"value":null})"));
  EXPECT_EQ(v["file"], nlohmann::json::parse(R"({"error":"not allowed"})"));
  EXPECT_EQ(v["exit"], nlohmann::json::parse(R"({"error":"not allowed"})"));
  // No check offered anything in this run.
  EXPECT_EQ(v["install"], nlohmann::json::parse(R"({"error":"Check for updates first."})"));
  // No file manager on the test's bus: the opener shows the folder.
  EXPECT_EQ(v["reveal"], nlohmann::json::parse(R"({"value":null})"));
  EXPECT_EQ(v["alerted"], true);
  EXPECT_EQ(v["confirmed"], false);
  EXPECT_EQ(v["opened"], true);
  EXPECT_EQ(v["picked"], nlohmann::json::parse(R"({"value":null})"));

  EXPECT_EQ(opened_urls(), (std::vector<std::string>{desk_.home(), "mailto:help@quarlo.test"}));
  // No dialog and no second window ever showed.
  std::vector<std::string> shown;
  for (const auto& w : desk_.x().viewable_windows()) shown.push_back(w.name);
  EXPECT_EQ(shown, std::vector<std::string>{"Quarlo"});
}

}  // namespace
}  // namespace quarlo::test
