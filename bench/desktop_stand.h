// What the benchmarks of the desktop's in-process daemon stand on: a
// temporary HOME, a free loopback port in PORT, a listener on 127.0.0.1
// only, and the desktop context over them with the shipped program.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_basics.h"
#include "lib/env.h"
#include "quarlo-desktop/src/lib/bundled_server.h"

namespace quarlo::bench {

struct DesktopStand {
  std::string home;
  std::uint16_t port = 0;
  desktop::DesktopContext context;

  // `name` goes into the temporary folder's name.
  explicit DesktopStand(const std::string& name) {
    std::string folder = "/tmp/quarlo-" + name + "-XXXXXX";
    if (!::mkdtemp(folder.data())) die("no temporary HOME");
    home = folder;
    port = free_port();
    env_set("HOME", home);
    env_set("PORT", std::to_string(port));
    env_set("QUARLO_BIND_HOST", "127.0.0.1");
    context.home = home;
    context.data_dir = home + "/.quarlo";
    context.log_dir = home + "/logs";
    context.shipped_program = QUARLO_SHIPPED_TOOL;
  }
  // Starts the in-process daemon; gives up unless it serves.
  void start() const {
    auto outcome = desktop::start_bundled(context);
    if (outcome.kind != desktop::DaemonStartOutcome::Kind::kStarted)
      die("start_bundled gave " + desktop::bundled_start_text(outcome));
  }
  void remove() const {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
};

}  // namespace quarlo::bench
