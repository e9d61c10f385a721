// The code under test takes its narrower paths while this stands, on a
// processor with AVX2 too.
#pragma once

#include "lib/cpu_features.h"

namespace quarlo::test {

class WithoutAvx2 {
 public:
  explicit WithoutAvx2(bool on = true) { cpu_avx2_off_for_tests(on); }
  ~WithoutAvx2() { cpu_avx2_off_for_tests(false); }
  WithoutAvx2(const WithoutAvx2&) = delete;
  WithoutAvx2& operator=(const WithoutAvx2&) = delete;
};

}  // namespace quarlo::test
