#include "support/fake_tunnel.h"

#include <gtest/gtest.h>

#include "lib/env.h"
#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::test {

FakeTunnel::FakeTunnel(const std::string& dir, const std::string& name, const std::string& url) {
  const std::string bin = dir + "/bin";
  // Ends as soon as its input closes: no sleeping, no stray process.
  put_file(bin + "/" + name, "#!/bin/sh\nread -r _\n", 0755);
  auto pipe = make_pipe();
  if (!pipe) throw std::runtime_error(pipe.error());
  auto env = env_snapshot();
  env["PATH"] = bin + ":" + env["PATH"];
  SpawnOptions opts;
  opts.argv = {name, "tunnel", "--url", url};
  opts.env = std::move(env);
  opts.stdin_fd = pipe->read.get();
  opts.stdout_fd = kDevNull;
  auto pid = spawn_process(opts);
  if (!pid) throw std::runtime_error(pid.error());
  pid_ = *pid;
  input_ = std::move(pipe->write);
}

FakeTunnel::~FakeTunnel() { stop(); }

void FakeTunnel::stop() {
  if (pid_ < 0) return;
  input_.reset();
  (void)wait_exit_status(pid_);
  pid_ = -1;
}

}  // namespace quarlo::test
