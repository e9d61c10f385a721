// The end-to-end channel: its cryptography on one core (records sealed and
// opened for payloads of 1 KiB, 64 KiB and 1 MiB, host handshakes per
// second), then a session read through the daemon's session socket inside a
// real channel (`cat` throughput and keystroke echo) next to the same socket
// read directly, as bench-ws reads it, in the same run.
//
//   build/release/bench/bench-e2e [seconds per figure [megabytes [runs [keystrokes]]]]
//   (defaults 1 s, 100 MB, 3 runs, 2000 keystrokes)
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <fstream>

#include "devices/e2e.h"
#include "lib/channel_crypto.h"
#include "lib/digest.h"
#include "payload.h"
#include "session_paths.h"
#include "support/e2e_test_phone.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string phone_record(const SecretKey& p2h, std::string_view payload, std::uint64_t counter) {
  return test::phone_record(p2h, payload, counter);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The session socket inside an end-to-end channel: a WebSocket to /e2e,
// the handshake, then `ws_open` /ws and the socket's messages as sealed
// `ws_data` frames.
class ChannelPath : public bench::SocketPath {
 public:
  ChannelPath(std::uint16_t port, const std::string& home, const unsigned char* secret_key)
      : ws_(ioc_) {
    ws_.next_layer().connect({bench::asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(bench::asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/e2e");
    ws_.binary(true);
    ws_.auto_fragment(false);
    const std::string secret(32, '\x5a');
    const std::string hello = test::phone_hello(secret, std::string(32, 'n'));
    ws_.write(bench::asio::buffer(hello));
    buf_.clear();
    ws_.read(buf_);
    const std::string reply = bench::beast::buffers_to_string(buf_.data());
    // The daemon made its host id for the handshake at the latest.
    auto keys = test::phone_keys(read_text(home + "/.quarlo/host-id"), secret, hello, reply);
    if (!keys) bench::die("the channel's handshake failed");
    keys_ = std::move(*keys);
    send_frame(R"({"type":"ws_open","streamId":"t","url":"/ws","headers":{"sec-websocket-protocol":"sig.v1"}})");
    start(secret_key);
  }

 private:
  void send_frame(const std::string& text) {
    for (auto piece : frame_fragments(text)) {
      const std::string record =
          test::phone_record(keys_.p2h, std::string(1, '\0') + std::string(piece), sent_++);
      ws_.write(bench::asio::buffer(record));
    }
  }
  void send(const std::string& text) override {
    send_frame(bench::json_text({{"type", "ws_data"}, {"streamId", "t"}, {"data", text}}));
  }
  std::string_view read_message() override {
    for (;;) {
      std::string frame;
      for (;;) {
        buf_.clear();
        ws_.read(buf_);
        auto payload = test::open_host_record(keys_.h2p, bench::beast::buffers_to_string(buf_.data()),
                                              received_++);
        if (!payload || payload->empty()) bench::die("a record did not open");
        frame += payload->substr(1);
        if ((*payload)[0] == 0) break;
      }
      auto f = nlohmann::json::parse(frame);
      if (f.value("type", "") == "ws_data") {
        last_ = f.at("data").get<std::string>();
        return last_;
      }
      bench::die("the stream ended: " + frame);
    }
  }

  bench::asio::io_context ioc_;
  bench::websocket::stream<bench::asio::ip::tcp::socket> ws_;
  bench::beast::flat_buffer buf_;
  test::PhoneKeys keys_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::string last_;
};

using bench::best;
using bench::mb_per_s;

// cat and echo through /ws, directly and inside a channel.
void session_figures(std::uint64_t megabytes, int runs, int keystrokes) {
  char tmpl[] = "/tmp/qeb-XXXXXX";
  if (!::mkdtemp(tmpl)) bench::die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  const bench::Payload payload = bench::write_payload(home, megabytes * 1000000);
  const bench::BenchDevice device(home);
  const unsigned char* sk = device.sk;
  const std::uint16_t port = bench::free_port();
  const pid_t daemon = bench::start_daemon(home, port);
  const pid_t host = bench::start_host(home);
  std::vector<double> direct_mbs, channel_mbs;
  // One viewer at a time: two attached at once would each see the other's
  // output.
  for (int i = 0; i < runs; ++i) {
    {
      bench::WsPath direct(port, sk);
      direct_mbs.push_back(mb_per_s(payload, bench::throughput(direct)));
    }
    {
      ChannelPath channel(port, home, sk);
      channel_mbs.push_back(mb_per_s(payload, bench::throughput(channel)));
    }
  }
  std::vector<double> direct_echo, channel_echo;
  {
    bench::WsPath direct(port, sk);
    direct_echo = bench::echo_latencies(direct, keystrokes);
  }
  {
    ChannelPath channel(port, home, sk);
    channel_echo = bench::echo_latencies(channel, keystrokes);
  }
  std::printf("\ncat of %llu MB in a session, best of %d runs\n",
              static_cast<unsigned long long>(megabytes), runs);
  std::printf("  /ws direct:           %7.1f MB/s\n", best(direct_mbs));
  std::printf("  /ws inside /e2e:      %7.1f MB/s   (%.2fx direct; goal at least 0.3x)\n",
              best(channel_mbs), best(channel_mbs) / best(direct_mbs));
  std::printf("keystroke echo, %d keys\n", keystrokes);
  std::printf("  /ws direct:           p50 %6.0f us   p99 %6.0f us\n",
              bench::percentile(direct_echo, 0.5), bench::percentile(direct_echo, 0.99));
  std::printf("  /ws inside /e2e:      p50 %6.0f us   p99 %6.0f us   (goal p99 under 5000 us)\n",
              bench::percentile(channel_echo, 0.5), bench::percentile(channel_echo, 0.99));
  bench::stop_daemon_and_host(daemon, host);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int keystrokes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2000;
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  if (sodium_init() < 0) bench::die("libsodium did not start");

  std::printf("records, one core: sealed, opened, and both in turn\n");
  for (std::size_t size : {std::size_t{1024}, std::size_t{65536}, std::size_t{1048576}}) {
    const SecretKey p2h = SecretKey::random(), h2p = SecretKey::random();
    const std::string payload(size, 'x');
    E2eChannel host(p2h, h2p);
    std::uint64_t sealed = 0;
    const auto t0 = Clock::now();
    while (seconds_since(t0) < budget) {
      if (!host.seal_record(payload)) return 1;
      sealed += size;
    }
    const double seal_s = seconds_since(t0);
    // The phone's records, made beforehand, opened by fresh channels.
    const std::size_t batch = std::max<std::size_t>(1, (64u << 20) / (size + 4096));
    std::vector<std::string> records;
    for (std::size_t i = 0; i < batch; ++i) records.push_back(phone_record(p2h, payload, i));
    std::uint64_t opened = 0;
    const auto t1 = Clock::now();
    while (seconds_since(t1) < budget) {
      E2eChannel reader(p2h, h2p);
      for (const auto& r : records) {
        if (!reader.open_record(r)) return 1;
        opened += size;
      }
    }
    const double open_s = seconds_since(t1);
    const double seal_mbs = static_cast<double>(sealed) / seal_s / 1e6;
    const double open_mbs = static_cast<double>(opened) / open_s / 1e6;
    std::printf("  %8zu bytes: seal %7.0f MB/s   open %7.0f MB/s   seal+open %7.0f MB/s\n", size,
                seal_mbs, open_mbs, 1.0 / (1.0 / seal_mbs + 1.0 / open_mbs));
  }
  std::printf("  goal: at least 500 MB/s for 1 MiB payloads\n");

  const HostKey key(SecretKey::random());
  std::uint8_t phone_public[32];
  const SecretKey phone_secret = SecretKey::random();
  if (!x25519_public(phone_secret.data(), phone_public)) return 1;
  const std::string hello = "\x01" + std::string(reinterpret_cast<char*>(phone_public), 32) +
                            std::string(32, 'n');
  const E2eRandom random = [](std::uint8_t* out, std::size_t len) { random_fill(out, len); };
  std::uint64_t handshakes = 0;
  const auto t2 = Clock::now();
  while (seconds_since(t2) < budget) {
    if (!host_handshake(hello, "0f8e2c5a-7b3d-4e61-9a2f-5c8d1e6b3a70", key, random)) return 1;
    ++handshakes;
  }
  std::printf("handshakes: %.0f per second, one core (goal at least 2000)\n",
              static_cast<double>(handshakes) / seconds_since(t2));
  std::fflush(stdout);
  session_figures(megabytes, runs, keystrokes);
  return 0;
}
