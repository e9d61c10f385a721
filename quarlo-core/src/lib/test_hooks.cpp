#include "lib/test_hooks.h"

#ifdef QUARLO_TEST_HOOKS

#include <map>
#include <mutex>
#include <string>

namespace quarlo {
namespace {

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::function<void()>, std::less<>>& hooks() {
  static std::map<std::string, std::function<void()>, std::less<>> table;
  return table;
}

}  // namespace

void set_test_hook(std::string_view point, std::function<void()> hook) {
  std::lock_guard lock(hooks_mu());
  if (hook)
    hooks().insert_or_assign(std::string(point), std::move(hook));
  else if (auto it = hooks().find(point); it != hooks().end())
    hooks().erase(it);
}

void run_test_hook(std::string_view point) {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks_mu());
    auto it = hooks().find(point);
    if (it == hooks().end()) return;
    hook = it->second;
  }
  hook();
}

}  // namespace quarlo

#endif
