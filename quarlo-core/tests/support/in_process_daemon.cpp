#include "support/in_process_daemon.h"

#include <stdexcept>

#include "daemon/server.h"

namespace quarlo::test {

InProcessDaemon::InProcessDaemon(DeviceTable devices)
    : state_(std::make_shared<AppState>("admin-token", std::move(devices))) {
  auto bound = HttpServer::bind(build_router(state_), *PeerAddress::parse("127.0.0.1"), 0);
  if (!bound) throw std::runtime_error("cannot listen: " + bound.error());
  server_ = std::move(*bound);
  state_->listen_port = server_->port();
  serving_ = std::thread([this] { server_->serve(); });
}

InProcessDaemon::~InProcessDaemon() {
  state_->shutdown.set();
  server_->stop();
  serving_.join();
  server_.reset();
}

}  // namespace quarlo::test
