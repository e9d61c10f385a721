#include "quarlo-desktop/src/lib/bundled.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/fd.h"
#include "lib/test_hooks.h"

namespace quarlo::desktop {
namespace {

// 64 hex digits of either case; nothing for any other text.
std::optional<Sha256> read_pin(std::string_view pin) {
  Sha256 out{};
  if (pin.size() != 2 * out.size()) return std::nullopt;
  auto bytes = hex_decode(pin);
  if (!bytes || bytes->size() != out.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Result<AcceptedTool> check_shipped_tool(const std::string& path, std::string_view pin) {
  struct stat first {};
  if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &first) != 0 || !S_ISREG(first.st_mode) ||
      (first.st_mode & 0111) == 0)
    return fail("missing, a symlink, relative or not executable");
  QUARLO_TEST_POINT("shipped tool: after the path check");

  auto expected = read_pin(pin);
  if (!expected) return fail("this build has no pin for the bundled tool");
  struct stat second {};
  if (::lstat(path.c_str(), &second) != 0) return fail("bundled tool missing");
  if (!S_ISREG(second.st_mode)) return fail("bundled tool is not a regular file");
  QUARLO_TEST_POINT("shipped tool: after the second status");

  // Not through a link, and never waiting on a pipe put in its place: what
  // is opened must be the file just examined.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail("bundled tool unreadable");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail("bundled tool unreadable");
  if (opened.st_dev != second.st_dev || opened.st_ino != second.st_ino)
    return fail("bundled tool changed while being checked");
  auto digest = sha256_file(fd.get());
  if (!digest) return fail("bundled tool unreadable");
  if (*digest != *expected)
    return fail("bundled tool does not match this build's hash pin");
  return AcceptedTool{path, kAcceptedByPin};
}

}  // namespace quarlo::desktop
