// Usage counting on a real daemon with a paired phone: session socket
// attaches (one count per socket that had no session), an answer through
// POST /session/reply, and nothing at all with the switch off.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/json_record.h"
#include "support/device_key.h"
#include "support/phone_daemon.h"
#include "support/test_support.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

const test::PairedPhone kPhone{"phone-1", 61, {}};

// Asks, says it is waiting, then reads one line and keeps it.
std::string asking_agent(const std::string& ready, const std::string& chosen) {
  return "printf 'Proceed? [y/N] '\n"
         ": > '" + ready + "'\n"
         "read answer\n"
         "printf '%s' \"$answer\" > '" + chosen + "'\n"
         "read line\n";
}

// Every count of the file, summed over its days (the test may cross a UTC
// midnight).
std::map<std::string, std::uint64_t> counts_in(const std::string& file) {
  std::map<std::string, std::uint64_t> sum;
  auto store = parse_usage_store(test::file_text(file));
  EXPECT_TRUE(store) << store.error();
  if (!store) return sum;
  for (const auto& [day, d] : store->days)
    for (const auto& [name, n] : d.counts) sum[name] += n;
  return sum;
}

TEST(UsageOnADaemon, AttachesAndQuickAnswersAreCountedOnlyWithTheSwitchOn) {
  const struct {
    std::optional<std::string> value;
    bool counts;
  } cases[] = {{std::nullopt, true}, {"off", false}};
  for (const auto& c : cases) {
    const std::string what = c.value.value_or("unset");
    test::TempDir dir;
    const std::string ready = dir.file("ready"), chosen = dir.file("chosen");
    test::put_file(dir.file("ask.sh"), asking_agent(ready, chosen));
    auto d = std::make_unique<test::PhoneDaemon>(std::vector<test::PairedPhone>{kPhone});
    test::put_file(d->data_file("agents.json"),
                   R"([{"id":"ask","label":"Ask","command":"sh )" + dir.file("ask.sh") + R"("}])");
    d->start(test::DaemonProcess::Options{
        .env = {{"SHELL", "/bin/sh"}, {"QUARLO_USAGE_REPORT", c.value}}});
    ASSERT_EQ(d->start_session("s1").status, 201) << what;
    ASSERT_EQ(d->start_session("s2").status, 201) << what;

    // s1, the same socket moved to s2, a second socket on s1: two opened.
    auto r = test::run_process(d->ws_client("reattach", kPhone, "s1", {"--other-session", "s2"}),
                               {}, "", 60s);
    ASSERT_EQ(r.status, 0) << what << ": " << r.out << r.err;

    auto started = d->admin("POST", "/admin/sessions",
                            json::Json{{"id", "s3"}, {"cwd", d->home()}, {"agent", "ask"}}.dump());
    ASSERT_EQ(started.status, 201) << what << ": " << started.body;
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, 20s)) << what;
    test::HttpCall call{.method = "POST", .target = "/session/reply",
                        .body = R"({"session":"s3","keys":"y\r"})"};
    call.headers = test::DeviceKey(kPhone.seed).signed_headers(
        kPhone.id, "POST", "/session/reply", test::now_ms_text(), test::next_nonce());
    call.headers.emplace_back("Content-Type", "application/json");
    auto answered = test::http_call(d->daemon().port(), call);
    ASSERT_EQ(answered.status, 200) << what << ": " << answered.body;
    ASSERT_TRUE(test::wait_until([&] { return test::file_text(chosen) == "y"; }, 20s)) << what;

    const std::string file = d->data_file("usage.json");
    if (c.counts) {
      EXPECT_EQ(counts_in(file), (std::map<std::string, std::uint64_t>{
                                     {"quick_approve_used", 1}, {"terminal_opened", 2}}));
      EXPECT_EQ(test::file_mode(file), 0600u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << test::file_text(file);
    }
  }
}

}  // namespace
}  // namespace quarlo
