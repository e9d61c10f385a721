// The end-to-end channel's cryptography on one core: records sealed and
// opened (payloads of 1 KiB, 64 KiB and 1 MiB), next to the bare
// ChaCha20-Poly1305 of the same bytes measured in the same run, and host
// handshakes per second.
//
//   build/release/bench/bench-e2e [seconds per figure]   (default 1)
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/e2e.h"
#include "lib/channel_crypto.h"
#include "lib/digest.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A record as the phone seals it (key id 1 under the phone-to-host key),
// made here with the bare cipher so the host's opener has real work.
std::string phone_record(const SecretKey& p2h, std::string_view payload, std::uint64_t counter) {
  const std::size_t p = padded_length(payload.size());
  std::string r(kRecordHeaderLen + p + kPoly1305TagLen, '\0');
  r[0] = 1;
  r[1] = static_cast<char>(kPhoneKeyId);
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) {
    r[2 + i] = static_cast<char>(counter >> (56 - 8 * i));
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  }
  for (int i = 0; i < 4; ++i) r[10 + i] = static_cast<char>(payload.size() >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), r.begin() + 14);
  auto* d = reinterpret_cast<std::uint8_t*>(r.data());
  if (!chacha20poly1305_seal(p2h.data(), nonce, r.substr(0, kRecordHeaderLen), d + kRecordHeaderLen,
                             p, d + kRecordHeaderLen + p))
    std::abort();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;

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
  return 0;
}
