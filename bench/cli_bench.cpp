// Start-up cost of the command line: `quarlo --version`, `quarlo --help` and
// `quarlo audit show --help` run as processes, each many times, next to
// /bin/true measured in the same run (the cost of starting any process).
// Prints the median and the 99th percentile of each; asserts nothing.
//
//   build/release/bench/bench-cli [runs=300]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_runs.h"

using namespace quarlo::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const Figures reference = time_runs({"/bin/true"}, runs);
  std::printf("%-28s p50 %7.3f ms   p99 %7.3f ms\n", "/bin/true", reference.p50_ms,
              reference.p99_ms);
  const std::vector<std::vector<std::string>> commands = {
      {QUARLO_BIN, "--version"}, {QUARLO_BIN, "--help"}, {QUARLO_BIN, "audit", "show", "--help"}};
  for (const auto& command : commands) {
    const Figures f = time_runs(command, runs);
    std::string name = "quarlo";
    for (std::size_t i = 1; i < command.size(); ++i) name += " " + command[i];
    std::printf("%-28s p50 %7.3f ms   p99 %7.3f ms   p50 over /bin/true %+7.3f ms\n", name.c_str(),
                f.p50_ms, f.p99_ms, f.p50_ms - reference.p50_ms);
  }
  return 0;
}
