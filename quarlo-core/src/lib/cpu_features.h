// What the processor offers beyond the build's baseline, asked once.
#pragma once

namespace quarlo {

// Whether AVX2 may be used. The test build can say no, to check the
// narrower code on a processor that has it.
bool cpu_has_avx2();

#ifdef QUARLO_TEST_HOOKS
void cpu_avx2_off_for_tests(bool off);
#endif

}  // namespace quarlo
