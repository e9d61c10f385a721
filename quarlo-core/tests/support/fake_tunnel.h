// A fake tunnel program for tests: a small script installed under the
// given name in `<dir>/bin`, started through PATH with
// "tunnel --url <url>" and kept running (it waits on its standard input)
// until stop() or the end of the object. Its command line is what a
// process scan sees of a real `cloudflared` quick tunnel.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/fd.h"

namespace quarlo::test {

class FakeTunnel {
 public:
  FakeTunnel(const std::string& dir, const std::string& name, const std::string& url);
  ~FakeTunnel();
  FakeTunnel(const FakeTunnel&) = delete;
  FakeTunnel& operator=(const FakeTunnel&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the program and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  UniqueFd input_;
};

}  // namespace quarlo::test
