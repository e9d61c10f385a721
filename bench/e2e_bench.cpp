// The end-to-end channel: its cryptography on one core (records sealed and
// opened for payloads of 1 KiB, 64 KiB and 1 MiB, host handshakes per
// second), then through a real daemon: a file downloaded in 1 MiB pieces
// inside a real channel next to the same pieces fetched directly, and
// keystroke echo through the session socket inside a channel next to the
// same socket read directly, as bench-ws reads it, in the same run.
//
//   build/release/bench/bench-e2e [seconds per figure [megabytes [runs [keystrokes]]]]
//   (defaults 1 s, 64 MiB, 5 runs, 2000 keystrokes)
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
#include "download_measure.h"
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

// One end-to-end channel as a phone holds it: a WebSocket to /e2e, the
// handshake, then frames sealed in records both ways.
class ChannelLink {
 public:
  ChannelLink(std::uint16_t port, const std::string& home) : ws_(ioc_) {
    ws_.next_layer().connect({bench::asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(bench::asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/e2e");
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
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
  }
  void send_frame(const std::string& text) {
    for (auto piece : frame_fragments(text)) {
      const std::string record =
          test::phone_record(keys_.p2h, std::string(1, '\0') + std::string(piece), sent_++);
      ws_.write(bench::asio::buffer(record));
    }
  }
  // The next frame's text, its fragments opened straight into one buffer
  // kept from frame to frame (valid until the next call).
  std::string_view read_frame() {
    frame_.assign(kLead, '\0');
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      const auto data = buf_.cdata();
      auto flag = test::open_host_record_onto(
          keys_.h2p, std::string_view(static_cast<const char*>(data.data()), data.size()), received_++,
          frame_);
      if (!flag) bench::die("a record did not open");
      if (*flag == 0) return std::string_view(frame_).substr(kLead);
    }
  }

 private:
  bench::asio::io_context ioc_;
  bench::websocket::stream<bench::asio::ip::tcp::socket> ws_;
  // Room for each record's length field and flag ahead of the text.
  static constexpr std::size_t kLead = 5;
  bench::beast::flat_buffer buf_;
  std::string frame_;
  test::PhoneKeys keys_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

// The session socket inside an end-to-end channel: `ws_open` /ws, then the
// socket's messages as sealed `ws_data` frames.
class ChannelPath : public bench::SocketPath {
 public:
  ChannelPath(std::uint16_t port, const std::string& home, const unsigned char* secret_key)
      : link_(port, home) {
    link_.send_frame(R"({"type":"ws_open","streamId":"t","url":"/ws","headers":{"sec-websocket-protocol":"sig.v1"}})");
    start(secret_key);
  }

 private:
  void send(const std::string& text) override {
    link_.send_frame(bench::json_text({{"type", "ws_data"}, {"streamId", "t"}, {"data", text}}));
  }
  std::string_view read_message() override {
    const std::string_view frame = link_.read_frame();
    auto f = nlohmann::json::parse(frame);
    if (f.value("type", "") != "ws_data") bench::die("the stream ended: " + std::string(frame));
    last_ = f.at("data").get<std::string>();
    return last_;
  }

  ChannelLink link_;
  std::string last_;
};

// A download inside a channel: each piece an `http_req` for /fs/download,
// signed as the phone signs it, answered by one `http_res` whose body is
// the piece in Base64.
bench::FetchPiece channel_download(ChannelLink& link, const unsigned char* sk,
                                   const std::string& file) {
  return [&link, sk, file](std::uint64_t offset) {
    const std::string target = bench::download_target(bench::kSession, file, offset);
    link.send_frame(bench::download_request_frame(sk, bench::kDevice, "d", target));
    return bench::piece_of_answer(link.read_frame());
  };
}

// A file downloaded in 1 MiB pieces through a channel, next to /fs/download
// directly (in turn, medians of `runs`), then keystroke echo through /ws,
// directly and inside a channel. Bytes delivered are counted: a session's
// `cat` would measure how the host coalesces its output into repaints.
void session_figures(std::uint64_t megabytes, int runs, int keystrokes) {
  char tmpl[] = "/tmp/qeb-XXXXXX";
  if (!::mkdtemp(tmpl)) bench::die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  const std::uint64_t size = megabytes << 20;
  bench::write_download_file(home + "/download.bin", size);
  const bench::BenchDevice device(home);
  const unsigned char* sk = device.sk;
  const std::uint16_t port = bench::free_port();
  const pid_t daemon = bench::start_daemon(home, port);
  const pid_t host = bench::start_host(home);
  {
    bench::HttpConnection direct(port);
    ChannelLink link(port, home);
    const auto straight = bench::direct_download(direct, sk, bench::kDevice, bench::kSession, "download.bin");
    const auto inside = channel_download(link, sk, "download.bin");
    const auto m = bench::compare_downloads(inside, straight, size, runs);
    std::printf("\ndownload of %llu MiB in 1 MiB pieces, medians of %d runs in turn\n",
                static_cast<unsigned long long>(megabytes), runs);
    std::printf("  /fs/download direct:  %7.1f MB/s\n", m.peer);
    std::printf("  inside /e2e:          %7.1f MB/s   (%.2fx direct; goal at least 0.5x)\n", m.ours,
                m.ratio());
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
  std::printf("keystroke echo, %d keys\n", keystrokes);
  std::printf("  /ws direct:           p50 %6.0f us   p99 %6.0f us\n",
              bench::percentile(direct_echo, 0.5), bench::percentile(direct_echo, 0.99));
  std::printf("  /ws inside /e2e:      p50 %6.0f us   p99 %6.0f us   (goal p99 under 5000 us)\n",
              bench::percentile(channel_echo, 0.5), bench::percentile(channel_echo, 0.99));
  bench::stop_daemon_and_host(daemon, host);
  bench::report_processes_ended(home, "daemon, session host and its shell");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::uint64_t megabytes = argc > 2 ? std::max<std::uint64_t>(8, std::strtoull(argv[2], nullptr, 10)) : 64;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int keystrokes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2000;
  ::signal(SIGPIPE, SIG_IGN);
  bench::keep_large_blocks();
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
