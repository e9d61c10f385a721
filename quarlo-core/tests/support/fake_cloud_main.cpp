// quarlo-fake-cloud: the fake cloud of fake_cloud.h as a program, for tests
// written outside C++. Usage: quarlo-fake-cloud <script.json>
//
// The script: {"routes": [{"method": "POST", "path": "/api/...", "answers":
// [{"status": 200, "body": "...", "contentType": "...", "delayMs": 0,
// "hold": false}]}], "forward": [{"path": "/api/relay/tunnel", "port": N}],
// "hub": true} (every member optional). With "hub" it also plays the relay
// hub on the cloud's origin (the fake hub in its bridging form): the
// daemon's tunnel at /api/relay/tunnel, phones at /phone/<path> and
// /phone-http/<path>. It prints "fake cloud listening on
// 127.0.0.1:<port>", then one compact JSON line per request it received
// ({"method", "target", "headers", "body"}), and stops when its standard
// input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fake_cloud.h"
#include "support/fake_relay_hub.h"

namespace {

using nlohmann::json;

quarlo::test::FakeCloudAnswer answer_from(const json& j) {
  quarlo::test::FakeCloudAnswer a;
  a.status = j.value("status", 200);
  a.body = j.value("body", std::string("{}"));
  a.content_type = j.value("contentType", std::string("application/json"));
  a.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  a.hold = j.value("hold", false);
  return a;
}

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return false;
  char buf[256];
  return ::read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quarlo-fake-cloud <script.json>\n";
    return 2;
  }
  json script;
  try {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    script = json::parse(text.str());
    quarlo::test::FakeCloud cloud;
    for (const auto& r : script.value("routes", json::array())) {
      std::vector<quarlo::test::FakeCloudAnswer> answers;
      for (const auto& a : r.at("answers")) answers.push_back(answer_from(a));
      cloud.script(r.at("method").get<std::string>(), r.at("path").get<std::string>(), std::move(answers));
    }
    for (const auto& f : script.value("forward", json::array()))
      cloud.forward(f.at("path").get<std::string>(), f.at("port").get<std::uint16_t>());
    std::unique_ptr<quarlo::test::FakeRelayHub> hub;
    if (script.value("hub", false)) {
      hub = std::make_unique<quarlo::test::FakeRelayHub>(
          quarlo::test::FakeRelayHub::Options{.bridge = true});
      for (const char* path : {"/api/relay/tunnel", "/phone/", "/phone-http/"})
        cloud.forward(path, hub->port());
    }
    std::cout << "fake cloud listening on 127.0.0.1:" << cloud.port() << std::endl;
    std::size_t shown = 0;
    for (;;) {
      const bool done = stdin_closed();
      auto seen = cloud.requests();
      for (; shown < seen.size(); ++shown) {
        const auto& r = seen[shown];
        json line = {{"method", r.method}, {"target", r.target}, {"headers", r.headers}, {"body", r.body}};
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
      }
      if (done) return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "quarlo-fake-cloud: " << e.what() << "\n";
    return 1;
  }
}
