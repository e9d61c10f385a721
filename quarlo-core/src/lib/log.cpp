#include "lib/log.h"

#include <unistd.h>

#include <string>

#include "lib/fd.h"

namespace quarlo {
namespace {
void emit(int fd, std::string_view line) {
  std::string s;
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  (void)write_all(fd, s.data(), s.size());
}
}  // namespace

void log_out(std::string_view line) { emit(STDOUT_FILENO, line); }
void log_err(std::string_view line) { emit(STDERR_FILENO, line); }

}  // namespace quarlo
