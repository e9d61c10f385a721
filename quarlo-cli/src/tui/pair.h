// The pairing flow: asks the daemon for a one-time pairing code, shows it
// as a QR code (or the address and the code), and waits for the phone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarlo::cli {

struct PairOptions {
  bool no_qr = false;
  std::optional<std::string> name;
  std::vector<std::string> folders;
  std::optional<std::uint16_t> port;
};

// `pair`, `device pair` and, with the device's label, `device repair`.
int run_pair(const PairOptions& options);

}  // namespace quarlo::cli
