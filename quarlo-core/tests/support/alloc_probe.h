// Watches heap allocations while it lives, on every thread: the largest
// single request and the peak of bytes held beyond what was held when it
// started. Readers of untrusted streams are checked with it: an announced
// length must never turn into an allocation before the bytes arrive.
#pragma once

#include <cstddef>

namespace quarlo::test {

class AllocProbe {
 public:
  AllocProbe();
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  std::size_t largest() const;
  std::size_t peak() const;
};

}  // namespace quarlo::test
