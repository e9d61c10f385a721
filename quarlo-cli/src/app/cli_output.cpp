#include "app/cli_output.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace quarlo::cli {
namespace {

std::atomic<void (*)()> g_terminal_restorer{nullptr};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reader is gone: whatever the command would still print has no
      // one to read it.
      if (errno == EPIPE) exit_now(kExitOk);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void report_internal_failure() {
  std::string what = "terminate called without an exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  run_terminal_restorer();
  cli_err("quarlo: internal failure: " + what + "\n");
  exit_now(kExitInternalFailure);
}

}  // namespace

void cli_out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void cli_err(std::string_view text) { write_all(STDERR_FILENO, text); }

void exit_with_error(std::string_view message) {
  run_terminal_restorer();
  std::string line = "quarlo: ";
  line.append(message);
  line.push_back('\n');
  cli_err(line);
  exit_now(kExitFailure);
}

void exit_now(int status) {
  run_terminal_restorer();
  std::fflush(nullptr);
  ::_exit(status);
}

void set_terminal_restorer(void (*restore)()) { g_terminal_restorer.store(restore); }

void run_terminal_restorer() {
  if (auto restore = g_terminal_restorer.exchange(nullptr)) restore();
}

std::optional<std::string> read_input_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void install_internal_failure_handler() { std::set_terminate(report_internal_failure); }

}  // namespace quarlo::cli
