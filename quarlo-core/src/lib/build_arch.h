// The operating system and processor architecture this program was built
// for, as reports to the cloud name them.
#pragma once

#include <string_view>

namespace quarlo {

// The program is built for Linux only.
constexpr std::string_view build_os() { return "linux"; }

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace quarlo
