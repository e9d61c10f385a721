// refresh_tray_status's decisions against a recording tray: when the icon
// is applied, when the tooltip is set, and that the status lock is free
// while they run.
#include "quarlo-desktop/src/lib/tray_refresh.h"

#include <gtest/gtest.h>

#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace quarlo::desktop {
namespace {

class RecordingTray final : public TrayBackend {
 public:
  explicit RecordingTray(StatusBoard& board) : board_(board) {}

  bool exists() override { return item; }
  TrayTheme theme() override { return current_theme; }
  void on_main(std::function<void()> work) override {
    ++main_runs;
    // The lock is free here: taking it would hang a test that held it.
    board_.update_tray([](TrayStatus&) {});
    work();
  }
  void apply_status_dot(StatusKind kind, TrayTheme theme) override {
    icons.push_back(std::string(status_kind_name(kind)) + (theme == TrayTheme::kDark ? "/dark" : "/light"));
  }
  void set_tooltip(const std::string& text) override { tooltips.push_back(text); }

  bool item = true;
  TrayTheme current_theme = TrayTheme::kLight;
  int main_runs = 0;
  std::vector<std::string> icons;
  std::vector<std::string> tooltips;

 private:
  StatusBoard& board_;
};

class TrayRefresh : public testing::Test {
 protected:
  void set(StatusKind kind, std::vector<std::string> waiting = {}) {
    board_.update_tray([&](TrayStatus& t) {
      t.kind = kind;
      t.attention_session_ids = std::move(waiting);
      t.sessions = 2;
      t.devices = 1;
    });
  }
  void refresh() { refresh_tray_status(board_, tray_); }

  StatusBoard board_;
  RecordingTray tray_{board_};
};

using Strings = std::vector<std::string>;

TEST_F(TrayRefresh, FirstRefreshSetsBothForConnecting) {
  refresh();
  EXPECT_EQ(tray_.icons, Strings{"connecting/light"});
  EXPECT_EQ(tray_.tooltips, Strings{"Quarlo \u2014 connecting\u2026"});
  // The same status again changes nothing and does not reach the main
  // thread.
  refresh();
  EXPECT_EQ(tray_.icons.size(), 1u);
  EXPECT_EQ(tray_.tooltips.size(), 1u);
  EXPECT_EQ(tray_.main_runs, 1);
}

TEST_F(TrayRefresh, IconOnlyWhenTheKindChanges) {
  for (StatusKind k : {StatusKind::kRunning, StatusKind::kAttention, StatusKind::kRunning}) {
    set(k, k == StatusKind::kAttention ? Strings{"s1"} : Strings{});
    refresh();
  }
  EXPECT_EQ(tray_.icons, (Strings{"running/light", "attention/light", "running/light"}));
  set(StatusKind::kRunning);
  refresh();
  EXPECT_EQ(tray_.icons.size(), 3u);
}

TEST_F(TrayRefresh, AnotherWaitingSessionChangesOnlyTheTooltip) {
  set(StatusKind::kAttention, {"s1"});
  refresh();
  set(StatusKind::kAttention, {"s2"});
  refresh();
  EXPECT_EQ(tray_.icons, Strings{"attention/light"});
  EXPECT_EQ(tray_.tooltips, (Strings{"Quarlo \u2014 s1 is waiting on you", "Quarlo \u2014 s2 is waiting on you"}));
}

TEST_F(TrayRefresh, NothingBeforeTheItemExistsThenBoth) {
  tray_.item = false;
  set(StatusKind::kRunning);
  refresh();
  EXPECT_TRUE(tray_.icons.empty());
  EXPECT_TRUE(tray_.tooltips.empty());
  const TrayStatus t = board_.tray();
  EXPECT_FALSE(t.last_applied_kind);
  EXPECT_FALSE(t.cached_tooltip);
  tray_.item = true;
  refresh();
  EXPECT_EQ(tray_.icons, Strings{"running/light"});
  EXPECT_EQ(tray_.tooltips, Strings{"Quarlo \u2014 running \u00b7 2 sessions \u00b7 1 device"});
}

TEST_F(TrayRefresh, FailedIconIsNotRetriedUntilTheKindChanges) {
  // The recording tray keeps nothing on the item: every application is as
  // good as a failed one to the refresh, which must not look back.
  set(StatusKind::kStopped);
  refresh();
  refresh();
  refresh();
  EXPECT_EQ(tray_.icons, Strings{"stopped/light"});
  set(StatusKind::kRunning);
  refresh();
  EXPECT_EQ(tray_.icons, (Strings{"stopped/light", "running/light"}));
}

TEST_F(TrayRefresh, ThemeChangeSetsTheIconOnceAndLeavesTheTooltip) {
  set(StatusKind::kRunning);
  refresh();
  tray_.current_theme = TrayTheme::kDark;
  refresh();
  refresh();
  EXPECT_EQ(tray_.icons, (Strings{"running/light", "running/dark"}));
  EXPECT_EQ(tray_.tooltips.size(), 1u);
}

TEST_F(TrayRefresh, RefreshesFromOtherThreadsDecideOnce) {
  set(StatusKind::kRunning);
  std::vector<std::thread> threads;
  std::mutex mu;
  class Serial final : public TrayBackend {
   public:
    Serial(RecordingTray& inner, std::mutex& mu) : inner_(inner), mu_(mu) {}
    bool exists() override { return true; }
    TrayTheme theme() override { return TrayTheme::kLight; }
    void on_main(std::function<void()> work) override {
      std::lock_guard lock(mu_);
      work();
    }
    void apply_status_dot(StatusKind k, TrayTheme t) override { inner_.apply_status_dot(k, t); }
    void set_tooltip(const std::string& text) override { inner_.set_tooltip(text); }

   private:
    RecordingTray& inner_;
    std::mutex& mu_;
  } serial(tray_, mu);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) refresh_tray_status(board_, serial);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tray_.icons, Strings{"running/light"});
  EXPECT_EQ(tray_.tooltips.size(), 1u);
}

}  // namespace
}  // namespace quarlo::desktop
