// Base64 (lib/encoding.h) takes the processor's wide instructions where it
// has them; the test build can turn that off to check the portable code on
// the same processor.
#pragma once

namespace quarlo {

#ifdef QUARLO_TEST_HOOKS
void base64_portable_only(bool on);
#endif

}  // namespace quarlo
