// The caps on one listener's open connections, shared by the daemon's HTTP
// listener and the web preview's: a total, which bounds the descriptors and
// memory connections cost, and a share of it per client address, so that
// one address cannot shut the others out. Loopback peers are exempt from the
// share (the computer's own tools, and the relay, which replays every remote
// phone's requests from loopback) but counted like the rest.
//
// At the total, a newcomer from an address that holds less than its share
// takes the place of a connection that waits idle: first one of an address
// over its share (only an exempt address can be), else the one idle the
// longest. A newcomer from an address at its share gets no such place. What
// idle means is the listener's own (waiting for a next request, or for any
// request at all); the connection's owner says so with set_idle and tells
// how to close it with its slot's give_way.
//
// Thread-safe: one lock, held for an admission, a release or an idle change,
// never across anything that waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/peer.h"

namespace quarlo {

class ConnectionCaps {
 public:
  struct Limits {
    std::size_t total = 1024;
    // A phone keeps a handful of keep-alive connections and a WebSocket or
    // two, a preview page a few more; 64 leaves room for that and keeps one
    // address from taking the total for itself.
    std::size_t per_address = 64;
  };

  // One open connection's place.
  struct Slot {
    std::uint64_t number = 0;
    std::string address;
    bool exempt = false;
    // Closes the connection if it still waits idle. Set by its owner before
    // the connection first goes idle; called under the caps' lock, so it may
    // only hand the work to the connection's own executor.
    std::function<void()> give_way;
    // Guarded by the caps' lock.
    bool idle = false;
    bool evicting = false;
    std::chrono::steady_clock::time_point idle_since;
  };

  // Holds a place until it goes; a connection takes it along wherever it is
  // handed (an upgrade included).
  class Lease {
   public:
    Lease(ConnectionCaps& caps, std::shared_ptr<Slot> slot) : caps_(caps), slot_(std::move(slot)) {}
    ~Lease() { caps_.release(*slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot& slot() const { return *slot_; }

   private:
    ConnectionCaps& caps_;
    std::shared_ptr<Slot> slot_;
  };

  explicit ConnectionCaps(Limits limits) : limits_(limits) {}
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // A place for a new connection from `peer`, or nothing when it must be
  // closed at once. Making room may call another slot's give_way.
  std::unique_ptr<Lease> admit(const PeerAddress& peer);
  void set_idle(Slot& slot, bool idle);

  std::size_t open() const;
  std::size_t idle() const;
  std::size_t open_from(const PeerAddress& peer) const;
  const Limits& limits() const { return limits_; }

 private:
  void release(const Slot& slot);

  const Limits limits_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::uint64_t next_ = 1;
};

}  // namespace quarlo
