#include "lib/cpu_features.h"

#include <atomic>

namespace quarlo {

namespace {
#ifdef QUARLO_TEST_HOOKS
std::atomic<bool> g_avx2_off{false};
#endif
}  // namespace

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
#ifdef QUARLO_TEST_HOOKS
  if (g_avx2_off.load(std::memory_order_relaxed)) return false;
#endif
  return has;
#else
  return false;
#endif
}

#ifdef QUARLO_TEST_HOOKS
void cpu_avx2_off_for_tests(bool off) { g_avx2_off.store(off); }
#endif

}  // namespace quarlo
