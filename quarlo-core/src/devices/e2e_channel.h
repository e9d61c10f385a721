// The end-to-end endpoint GET /e2e: the WebSocket through which a phone away
// from home reaches this computer, usually by way of the relay tunnel, with
// everything after the handshake sealed so the relay reads nothing.
//
// Admission is the only gate before the handshake (the requests inside are
// authenticated one by one): per client key at most 20 upgrades in the 10 s
// that follow its first attempt, and at most 4 open channels per client key
// and 16 in all. Client keys follow client_address (auth/peer.h). Anyone
// may open the WebSocket, so a channel that has not finished its handshake
// (at most 10 s after the upgrade) holds its slot only until a newcomer
// under its own limit finds none free in all: the newcomer then takes over
// the slot of the oldest such channel of another client, which is dropped.
// Strangers' half-open channels never keep a phone out.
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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// not slide, and open channels per client key and in all, with the channels
// among them whose handshake is not finished. Each behind its own lock,
// never held together.
class E2eAdmission {
 public:
  enum class Answer { kAdmitted, kSlowDown, kTooManyChannels };
  using Clock = std::chrono::steady_clock;
  using HalfOpenId = std::uint64_t;

  // Counts the attempt (refused ones too) and, within the limits, takes a
  // channel slot; when none is free in all, takes over the slot of another
  // client's half-open channel (see above), whose closer is then called.
  Answer admit(const std::string& key, Clock::time_point now, std::chrono::milliseconds window);
  // Gives a slot back; counts never go below zero.
  void release(const std::string& key);

  // An admitted channel whose handshake has not finished: its slot may be
  // taken over once `set_closer` told how to drop it (the closer is called
  // on any thread, so it hands the work to the channel's own executor).
  HalfOpenId hold_half_open(const std::string& key, Clock::time_point now);
  void set_closer(HalfOpenId id, std::function<void()> close);
  // The handshake is done and the slot the channel's for good; false when
  // it was taken over first.
  bool finish_half_open(HalfOpenId id);
  // The channel is over: its slot goes back unless it was taken over.
  void release_channel(HalfOpenId id, const std::string& key);

  std::size_t open_channels() const;
  std::size_t open_channels(const std::string& key) const;
  // Half-open channels that run, and so could give their slot.
  std::size_t half_open_channels() const;

 private:
  struct Attempts {
    std::uint32_t count = 0;
    Clock::time_point window_start;
  };
  struct HalfOpen {
    std::string key;
    Clock::time_point since;
    std::function<void()> close;
  };
  // Under slots_mu_: the oldest running half-open channel of another client
  // than `key`, or nothing.
  std::optional<HalfOpenId> takeover_victim(const std::string& key) const;

  mutable std::mutex attempts_mu_;
  std::unordered_map<std::string, Attempts> attempts_;
  mutable std::mutex slots_mu_;
  std::unordered_map<std::string, std::size_t> slots_;
  std::size_t open_ = 0;
  std::map<HalfOpenId, HalfOpen> half_open_;
  std::set<HalfOpenId> taken_over_;
  HalfOpenId next_half_open_ = 1;
};

// The process's tables.
E2eAdmission& e2e_admission();

// Holds one admitted channel's slot, half-open until handshake_done();
// dropping it gives the slot back, unless a newcomer took it over.
class E2eSlotGuard {
 public:
  E2eSlotGuard(E2eAdmission& admission, std::string key)
      : admission_(admission),
        key_(std::move(key)),
        id_(admission_.hold_half_open(key_, E2eAdmission::Clock::now())) {}
  ~E2eSlotGuard() { admission_.release_channel(id_, key_); }
  E2eSlotGuard(const E2eSlotGuard&) = delete;
  E2eSlotGuard& operator=(const E2eSlotGuard&) = delete;

  void on_taken_over(std::function<void()> close) { admission_.set_closer(id_, std::move(close)); }
  bool handshake_done() { return admission_.finish_half_open(id_); }

 private:
  E2eAdmission& admission_;
  std::string key_;
  E2eAdmission::HalfOpenId id_;
};

// The handler of GET /e2e: the standard refusals of a request that is not a
// WebSocket upgrade (no attempt counted), 429 {"error":"slow down"}, 503
// {"error":"too many e2e channels"}, or the upgrade, after which the channel
// runs until it ends.
HttpResponse e2e_upgrade(const std::shared_ptr<AppState>& state, Request& req);

}  // namespace quarlo
