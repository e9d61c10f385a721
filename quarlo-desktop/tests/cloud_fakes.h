// Stand-ins for the cloud sign-in's tests: a token store in memory that can
// be told to fail, a fake `xdg-open` first on PATH that plays the browser,
// raw loopback clients, and a runner for the command bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarlo-desktop/src/lib/cloud/cloud_commands.h"
#include "quarlo-desktop/src/lib/cloud/token_store.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/test_support.h"

namespace quarlo::desktop::test {

class MemoryTokenStore final : public TokenStore {
 public:
  Result<std::optional<std::string>, TokenStoreError> lookup() override;
  Result<void, TokenStoreError> store(const std::string& token) override;
  Result<void, TokenStoreError> clear() override;

  // What the store holds, and how the next calls fail.
  std::optional<std::string> item() const;
  void set_item(std::optional<std::string> token);
  void set_unavailable(bool on);
  void set_write_fails(bool on);
  void set_read_fails(bool on);
  int lookups() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> item_;
  bool unavailable_ = false;
  bool write_fails_ = false;
  bool read_fails_ = false;
  int lookups_ = 0;
};

// Puts a fresh memory store behind the token slot for the test's life, and
// a fresh one again at its end, so no test reaches a real Secret Service.
class MemoryStoreGuard {
 public:
  MemoryStoreGuard();
  ~MemoryStoreGuard();
  MemoryTokenStore& store() { return *store_; }

 private:
  std::shared_ptr<MemoryTokenStore> store_;
};

// A folder first on PATH holding an `xdg-open` that appends its URL to
// `opened` and, in the background, plays the browser: it reads `state` and
// `redirect_uri` from the URL, requests the callback with code=c1 and that
// state, and saves the raw answer as `page-<n>` (n counts the launches).
// `no_browser()` stops the playing; `hold(n)` makes launch n wait until
// `release(n)`.
class FakeBrowser {
 public:
  FakeBrowser();
  std::string dir() const { return dir_.path(); }
  void no_browser();
  void hold(int n);
  void release(int n);
  // The URLs opened so far, in order.
  std::vector<std::string> opened() const;
  // The raw answer launch n got; nothing when none came within the limit.
  std::optional<std::string> page(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  quarlo::test::TempDir dir_;
  quarlo::test::ScopedEnv path_;
};

// The value of a query member of a URL (as sent, not decoded).
std::optional<std::string> query_value(const std::string& url, const std::string& key);

// A raw TCP client of 127.0.0.1:port: sends `request` (when not empty) and
// reads until the peer closes (or 60 s pass).
std::string raw_exchange(std::uint16_t port, const std::string& request);

// Runs a command body on the runtime and waits for its result.
CloudCommandResult run_login(DesktopRuntime& rt, CallbackTimings timings = {});
CloudCommandResult run_me(DesktopRuntime& rt);
CloudCommandResult run_logout(DesktopRuntime& rt);

// The whole answer answer_browser writes, as the browser reads it.
std::string expected_page_answer(bool success);

// The head and body of a raw HTTP answer.
struct RawAnswer {
  std::string head;
  std::string body;
};
RawAnswer split_answer(const std::string& raw);

}  // namespace quarlo::desktop::test
