// The loopback HTTPS server for update downloads (clients/update_file_server.py):
// a certificate for 127.0.0.1 from a CA of its own, trusted only by a
// client given ca_file().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarlo::test {

class UpdateFileServer {
 public:
  UpdateFileServer();
  ~UpdateFileServer();
  UpdateFileServer(const UpdateFileServer&) = delete;
  UpdateFileServer& operator=(const UpdateFileServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // "https://127.0.0.1:<port>/<path>"
  std::string url(const std::string& path) const;
  // Serves `bytes` at /<name>.
  void put(const std::string& name, const std::string& bytes) const;
  // Request paths, oldest first.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quarlo::test
