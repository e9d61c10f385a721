#include "relay_exec.h"

#include "lib/digest.h"

namespace quarlo {

const std::string& relay_marker() {
  // A function-local static is made exactly once even when the first calls race.
  static const std::string marker = random_hex(16);
  return marker;
}

}  // namespace quarlo
