// `quarlo doctor`: is this computer ready? Three layers, so each can be
// tested on its own: probes gather the facts, a pure function turns them
// into checks, another renders the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/wsl_networking.h"

namespace quarlo::cli {

struct DoctorCheck {
  std::string label;
  std::string detail;
  std::optional<std::string> fix;  // may hold several lines
  std::uint8_t status = 0;         // 0 ok, 1 note, 2 FAIL
};

inline constexpr std::uint8_t kCheckOk = 0;
inline constexpr std::uint8_t kCheckNote = 1;
inline constexpr std::uint8_t kCheckFail = 2;

struct DoctorFacts {
  std::string version;
  std::uint16_t port = 0;
  bool standalone = false;
  bool direct_mode = false;
  bool unit_enabled = false;
  bool lingering = false;
  bool daemon_answering = false;
  bool port_taken = false;
  std::string lan_address;
  WslNetworking wsl = WslNetworking::kNotWsl;
  bool session_host_available = false;
  bool run_dir_ready = false;
  bool linked = false;
};

std::vector<DoctorCheck> build_doctor_checks(const DoctorFacts& facts);
std::string render_doctor_report(const std::vector<DoctorCheck>& checks);
std::size_t count_failed_checks(const std::vector<DoctorCheck>& checks);

// Whether another program holds the port: nothing can listen on 0.0.0.0 at
// it (SO_REUSEADDR set, so a port left in TIME_WAIT counts as free).
bool port_taken(std::uint16_t port);

DoctorFacts gather_doctor_facts(std::optional<std::uint16_t> port_option);

// Prints the report; 1 when a check failed, else 0.
int run_doctor(std::optional<std::uint16_t> port_option);

}  // namespace quarlo::cli
