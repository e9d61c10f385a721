// The bridge's dispatch with bodies of the test's own: "now" commands one
// at a time in call order, tasks beside them, one reply per call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarlo-desktop/src/lib/ipc/ipc_bridge.h"
#include "quarlo-desktop/src/lib/status_poller.h"

namespace quarlo::desktop {
namespace {

constexpr auto kHangLimit = std::chrono::seconds(60);

// Keeps the replies in the order they came, by call name.
class Replies {
 public:
  IpcReplier to(std::string name) {
    return [this, name](const BridgeReply& r) {
      std::lock_guard lock(mu_);
      order_.push_back(name);
      replies_[name].push_back(r.json());
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangLimit, [&] { return order_.size() >= n; });
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu_);
    return replies_.count(name) > 0;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::map<std::string, std::vector<std::string>> all() {
    std::lock_guard lock(mu_);
    return replies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>> replies_;
};

// A gate a body waits at until the test opens it (or a hang's limit).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHangLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class IpcBridgeTest : public testing::Test {
 protected:
  IpcEnv env() {
    IpcEnv e;
    e.board = &board_;
    return e;
  }
  void dispatch(const std::string& name, const std::string& args = "{}") {
    EXPECT_TRUE(bridge_.dispatch(name, IpcPayload::from_json_text(args), replies_.to(name))) << name;
  }
  CommandWork answering(const std::string& value, Gate* gate = nullptr) {
    return [value, gate](const IpcPayload&) {
      if (gate) gate->pass();
      return reply_value(value);
    };
  }

  StatusBoard board_;
  Replies replies_;
  BlockingPool tasks_;
  // Goes first: its "now" worker is joined before what it answers to.
  IpcBridge bridge_{ipc_command_table(env()), tasks_};
};

TEST_F(IpcBridgeTest, ANowCommandThatWaitsDelaysTheNextNowReplyButNoTask) {
  Gate slow_now;
  ASSERT_TRUE(bridge_.replace_work("service_start", answering("\"slow\"", &slow_now)));
  ASSERT_TRUE(bridge_.replace_work("default_host_label", answering("\"fast\"")));
  ASSERT_TRUE(bridge_.replace_work("admin_agents", answering("\"task\"")));
  dispatch("service_start");
  dispatch("default_host_label");
  dispatch("admin_agents");
  ASSERT_TRUE(replies_.wait_for(1));
  // The task answered while the first "now" command still waits; the
  // second "now" command has not even started.
  EXPECT_EQ(replies_.order(), std::vector<std::string>{"admin_agents"});
  slow_now.open();
  ASSERT_TRUE(replies_.wait_for(3));
  EXPECT_EQ(replies_.order(), (std::vector<std::string>{"admin_agents", "service_start", "default_host_label"}));
}

TEST_F(IpcBridgeTest, TasksAnswerInTheOrderTheyFinish) {
  Gate slow_task;
  ASSERT_TRUE(bridge_.replace_work("admin_audit", [&](const IpcPayload&) {
    slow_task.pass();
    return reply_value("\"A\"");
  }));
  ASSERT_TRUE(bridge_.replace_work("admin_config", answering("\"B\"")));
  dispatch("admin_audit");
  dispatch("admin_config");
  ASSERT_TRUE(replies_.wait_for(1));
  slow_task.open();
  ASSERT_TRUE(replies_.wait_for(2));
  EXPECT_EQ(replies_.order(), (std::vector<std::string>{"admin_config", "admin_audit"}));
}

TEST_F(IpcBridgeTest, EveryCallGetsOneReplyEvenWhenItsWorkThrows) {
  ASSERT_TRUE(bridge_.replace_work("service_stop", [](const IpcPayload&) -> BridgeReply {
    throw std::runtime_error("broken");
  }));
  ASSERT_TRUE(bridge_.replace_work("admin_sessions", [](const IpcPayload&) -> BridgeReply {
    throw std::runtime_error("broken");
  }));
  const std::vector<std::string> names = {"service_stop", "admin_sessions", "tunnel_set", "cloud_status",
                                          "status_snapshot"};
  for (int round = 0; round < 5; ++round)
    for (const auto& name : names) dispatch(name);
  ASSERT_TRUE(replies_.wait_for(names.size() * 5));
  auto all = replies_.all();
  for (const auto& name : names) EXPECT_EQ(all[name].size(), 5u) << name;
  EXPECT_EQ(all["service_stop"].front(),
            R"({"ok":false,"error":"Something went wrong inside the app. Please try again."})");
  EXPECT_EQ(all["tunnel_set"].front(), R"({"ok":false,"error":"invalid args `enabled` for command `tunnel_set`: )"
                                       R"(command tunnel_set missing required key enabled"})");
  EXPECT_FALSE(bridge_.dispatch("Admin_status", IpcPayload::from_json_text("{}"), replies_.to("Admin_status")));
  EXPECT_FALSE(replies_.has("Admin_status"));
}

TEST_F(IpcBridgeTest, StatusSnapshotIsNullBeforeTheFirstPollThenTheLastSnapshot) {
  dispatch("status_snapshot");
  ASSERT_TRUE(replies_.wait_for(1));
  board_.set_snapshot(R"({"error":"down","kind":"offline","ok":false})");
  board_.set_snapshot(R"({"ok":true,"status":{"running":true}})");
  dispatch("status_snapshot");
  ASSERT_TRUE(replies_.wait_for(2));
  EXPECT_EQ(replies_.all()["status_snapshot"],
            (std::vector<std::string>{R"({"ok":true,"value":null})",
                                      R"({"ok":true,"value":{"ok":true,"status":{"running":true}}})"}));
}

}  // namespace
}  // namespace quarlo::desktop
