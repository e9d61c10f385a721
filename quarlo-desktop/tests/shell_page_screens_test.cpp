// The page's screens in the real program under an X server of the test's
// own: "Launch at login" writes and removes the autostart entry, the
// remote-access switch shows the program's own answer, and a screenshot of
// every screen is kept in the build folder for review (not compared).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_harness.h"

namespace quarlo::test {
namespace {

// Helpers every script below starts with: waiting for the page, finding a
// switch by its label, opening a screen from the rail.
constexpr const char* kPageHelpers = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, ms = 60000) => {
    for (let waited = 0; waited < ms; waited += 100) {
      const v = f();
      if (v) return v;
      await sleep(100);
    }
    return null;
  };
  const switchNamed = (text) =>
    [...document.querySelectorAll(".switch")].find((l) => l.textContent.includes(text))?.querySelector("input");
  const openScreen = async (id, title) => {
    (await until(() => document.querySelector(`.rail-tab[data-tab=${id}]`))).click();
    return until(() => [...document.querySelectorAll("h1.screen-title")].some((h) => h.textContent.trim() === title));
  };
)JS";

// Flips "Launch at login" once; its state before and after.
constexpr const char* kFlipLaunchAtLogin = R"JS(
  if (!(await openScreen("settings", "Settings"))) return { fault: "no Settings screen" };
  const box = await until(() => switchNamed("Launch at login"));
  if (!box) return { fault: "no switch", page: document.body.innerText };
  const before = box.checked;
  box.click();
  await until(() => box.checked !== before || document.querySelector(".error-note"), 30000);
  return { before, after: box.checked, errors: [...document.querySelectorAll(".error-note")].map((e) => e.innerText) };
)JS";

// Turns remote access on; what the switch's card says afterwards.
constexpr const char* kRemoteAccessOn = R"JS(
  if (!(await openScreen("account", "Account"))) return { fault: "no Account screen" };
  const box = await until(() => switchNamed("Remote access"));
  if (!box) return { fault: "no switch", page: document.body.innerText };
  const card = box.closest(".card");
  const earlier = card.querySelector(".error-note");
  box.click();
  // The failure's note is drawn anew for this answer.
  const note = await until(() => {
    const n = card.querySelector(".error-note");
    return n && n !== earlier ? n : null;
  }, 30000);
  return { note: note ? note.innerText : null, checked: box.checked };
)JS";

// Visits every screen: each is announced through the opener (which the
// desk records) and left only when the stand-in `hostname` says the
// picture was taken. The tour starts once the Overview shows the program's
// own daemon running, so the first picture shows that rather than the
// moment before the daemon started.
constexpr const char* kTour = R"JS(
  const running = await until(() => document.querySelector(".chip[data-state=running]"));
  const screens = [["overview", "Overview"], ["devices", "Devices"], ["sessions", "Sessions"],
                   ["activity", "Activity"], ["settings", "Settings"], ["account", "Account"], ["support", "Support"]];
  const shown = [];
  for (const [id, title] of screens) {
    if (!(await openScreen(id, title))) return { fault: `no ${title} screen`, shown };
    await sleep(500);
    await quarlo.shell("open_url", { url: `https://screens.quarlo.test/${id}` });
    let taken = false;
    for (let i = 0; i < 600 && !taken; i++) {
      taken = (await quarlo.invoke("default_host_label")) === `taken-${id}`;
      if (!taken) await sleep(100);
    }
    if (!taken) return { fault: `no picture of ${title}`, shown };
    shown.push(id);
  }
  return { shown, running: !!running };
)JS";

std::string script(const char* body) { return std::string(kPageHelpers) + body; }

// The build's folder of screenshots.
std::string shots_dir() {
  std::filesystem::create_directories(QUARLO_PAGE_SHOTS);
  return QUARLO_PAGE_SHOTS;
}

void keep_screenshot(const DesktopDesk& desk, const WindowInfo& win, const std::string& name) {
  desk.run_x({"import", "-window", win.id, "png:" + shots_dir() + "/" + name + ".png"});
}

std::string login_entry(const DesktopDesk& desk) {
  return desk.home() + "/.config/autostart/com.orvane.quarlo.desktop.login.desktop";
}

class ShellPageScreens : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }
  DesktopDesk desk_;
};

// One launch that runs `body` in the page; the script's value, or nothing
// (with the failure recorded). The program has ended when it returns.
std::optional<nlohmann::json> page_value(DesktopDesk& desk, const char* body) {
  DesktopProcess app(desk, {.script = script(body)});
  if (!app.wait_window()) {
    ADD_FAILURE() << "no window\n" << app.errors();
    return std::nullopt;
  }
  auto result = app.next_result(std::chrono::seconds(120));
  if (!result || (*result)["ok"] != true) {
    ADD_FAILURE() << (result ? result->dump() : "no result") << "\n" << app.errors();
    return std::nullopt;
  }
  EXPECT_EQ(app.terminate(), 0) << app.errors();
  return (*result)["value"];
}

TEST_F(ShellPageScreens, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  struct Step {
    bool before, after, entry;
  };
  for (const Step step : {Step{false, true, true}, Step{true, false, false}}) {
    SCOPED_TRACE(step.after ? "switching on" : "switching off");
    auto v = page_value(desk_, kFlipLaunchAtLogin);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["before"], step.before) << v->dump();
    EXPECT_EQ((*v)["after"], step.after) << v->dump();
    EXPECT_EQ((*v)["errors"], nlohmann::json::array()) << v->dump();
    EXPECT_EQ(std::filesystem::is_regular_file(login_entry(desk_)), step.entry);
    if (step.entry) {
      EXPECT_NE(file_text(login_entry(desk_)).find("Exec="), std::string::npos);
    }
  }
}

TEST_F(ShellPageScreens, TheRemoteAccessSwitchShowsTheProgramsSentence) {
  auto v = page_value(desk_, kRemoteAccessOn);
  ASSERT_TRUE(v);
  // This computer is not linked: the program's sentence shows, and the
  // switch stays off.
  ASSERT_TRUE((*v)["note"].is_string()) << v->dump();
  EXPECT_NE((*v)["note"].get<std::string>().find("Sign in and link this computer to use it"), std::string::npos)
      << v->dump();
  EXPECT_EQ((*v)["checked"], false);
}

TEST_F(ShellPageScreens, EveryScreenIsPicturedForReview) {
  const std::string said = desk_.stub_dir() + "/hostname-says";
  put_file(desk_.stub_dir() + "/hostname", "#!/bin/sh\ncat '" + said + "' 2>/dev/null || echo box\n", 0755);
  DesktopProcess app(desk_, {.script = script(kTour)});
  auto win = app.wait_window();
  ASSERT_TRUE(win) << app.errors();
  const char* screens[] = {"overview", "devices", "sessions", "activity", "settings", "account", "support"};
  std::size_t n = 0;
  for (const char* id : screens) {
    ASSERT_TRUE(desk_.wait_opened(++n, std::chrono::seconds(120))) << id << "\n" << app.errors();
    keep_screenshot(desk_, *win, std::string("tour-") + id);
    put_file(said, std::string("taken-") + id + "\n");
  }
  auto result = app.next_result(std::chrono::seconds(120));
  ASSERT_TRUE(result) << app.errors();
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_EQ((*result)["value"]["shown"].size(), std::size(screens)) << result->dump();
  EXPECT_EQ((*result)["value"]["running"], true) << result->dump();
  for (const char* id : screens) EXPECT_TRUE(std::filesystem::exists(shots_dir() + "/tour-" + id + ".png")) << id;
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
