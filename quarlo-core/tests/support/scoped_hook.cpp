#include "support/scoped_hook.h"

#include "lib/test_hooks.h"

namespace quarlo::test {

ScopedHook::ScopedHook(std::string point, std::function<void()> hook) : point_(std::move(point)) {
  set_test_hook(point_, std::move(hook));
}

ScopedHook::~ScopedHook() { set_test_hook(point_, {}); }

}  // namespace quarlo::test
