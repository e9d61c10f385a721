// A test hook (lib/test_hooks.h) set for the lifetime of an object, so a
// failing test never leaves it behind for the next one.
#pragma once

#include <functional>
#include <string>

namespace quarlo::test {

class ScopedHook {
 public:
  ScopedHook(std::string point, std::function<void()> hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  std::string point_;
};

}  // namespace quarlo::test
