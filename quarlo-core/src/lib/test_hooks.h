// Named points in the middle of an operation where a test may run code of
// its own (swap a file between a check and its use, hold a read open), so
// races are tested exactly instead of by timing. Compiled only into the test
// build (QUARLO_TEST_HOOKS); elsewhere a point costs nothing and no hook can
// be set.
//
// Hooks are looked up under a lock and run outside it, on the thread that
// reaches the point.
#pragma once

#include <functional>
#include <string_view>

namespace quarlo {

#ifdef QUARLO_TEST_HOOKS
// Replaces the point's hook; an empty function removes it.
void set_test_hook(std::string_view point, std::function<void()> hook);
void run_test_hook(std::string_view point);
#define QUARLO_TEST_POINT(name) ::quarlo::run_test_hook(name)
#else
#define QUARLO_TEST_POINT(name) ((void)0)
#endif

}  // namespace quarlo
