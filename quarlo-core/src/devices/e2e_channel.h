// The end-to-end endpoint GET /e2e: the WebSocket through which a phone away
// from home reaches this computer, usually by way of the relay tunnel, with
// everything after the handshake sealed so the relay reads nothing.
//
// Admission is the only gate before the handshake (the requests inside are
// authenticated one by one): per client key at most 20 upgrades in the 10 s
// that follow its first attempt, and at most 4 open channels per client key
// and 16 in all. Client keys follow client_address (auth/peer.h).
//
// Each admitted channel runs three tasks on its connection's strand: the
// reader (the only one reading the socket), the session (hello within 10 s,
// the handshake, then record after record into frames for a relay executor,
// ending after 90 s without a message), and the writer (the only one
// writing: the executor's answers sealed in fragments, a ping every 30 s, a
// close without status at the end). Memory per channel: one record being
// read (at most 1052698 bytes), the reassembly buffer (at most 32 MiB), 64
// queued answers. Nothing is logged but a refused handshake; no record error
// is ever told to the phone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/router.h"

namespace quarlo {

class AppState;

// The channel's timers, with the design's figures. Component tests shorten
// them (set_e2e_channel_settings); the daemon never changes them.
struct E2eSettings {
  std::chrono::milliseconds hello{10'000};
  std::chrono::milliseconds idle{90'000};
  std::chrono::milliseconds ping{30'000};
  std::chrono::milliseconds writer_grace{2'000};
  std::chrono::milliseconds attempt_window{10'000};
};
E2eSettings e2e_channel_settings();
void set_e2e_channel_settings(const E2eSettings& settings);

inline constexpr std::uint32_t kE2eAttemptLimit = 20;
inline constexpr std::size_t kE2eChannelsPerClient = 4;
inline constexpr std::size_t kE2eChannelsInAll = 16;

// The two admission tables: attempts per client key in a window that does
// not slide, and open channels per client key and in all. Each behind its
// own lock, never held together.
class E2eAdmission {
 public:
  enum class Answer { kAdmitted, kSlowDown, kTooManyChannels };
  using Clock = std::chrono::steady_clock;

  // Counts the attempt (refused ones too) and, within the limits, takes a
  // channel slot.
  Answer admit(const std::string& key, Clock::time_point now, std::chrono::milliseconds window);
  // Gives a slot back; counts never go below zero.
  void release(const std::string& key);

  std::size_t open_channels() const;
  std::size_t open_channels(const std::string& key) const;

 private:
  struct Attempts {
    std::uint32_t count = 0;
    Clock::time_point window_start;
  };
  mutable std::mutex attempts_mu_;
  std::unordered_map<std::string, Attempts> attempts_;
  mutable std::mutex slots_mu_;
  std::unordered_map<std::string, std::size_t> slots_;
  std::size_t open_ = 0;
};

// The process's tables.
E2eAdmission& e2e_admission();

// Holds one admitted channel's slot; dropping it gives the slot back.
class E2eSlotGuard {
 public:
  E2eSlotGuard(E2eAdmission& admission, std::string key)
      : admission_(admission), key_(std::move(key)) {}
  ~E2eSlotGuard() { admission_.release(key_); }
  E2eSlotGuard(const E2eSlotGuard&) = delete;
  E2eSlotGuard& operator=(const E2eSlotGuard&) = delete;

 private:
  E2eAdmission& admission_;
  std::string key_;
};

// The handler of GET /e2e: the standard refusals of a request that is not a
// WebSocket upgrade (no attempt counted), 429 {"error":"slow down"}, 503
// {"error":"too many e2e channels"}, or the upgrade, after which the channel
// runs until it ends.
HttpResponse e2e_upgrade(const std::shared_ptr<AppState>& state, Request& req);

}  // namespace quarlo
