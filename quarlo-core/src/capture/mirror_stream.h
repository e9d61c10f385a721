// The mirror stream: for each mirrored device one capture loop takes frames
// at the rate the first subscriber asked for, keeps each in the frame store
// and broadcasts it to every session socket subscribed to that device.
//
// Threads: one capture loop thread per device with subscribers (captures
// block on outside programs); session socket tasks subscribe and release.
// The registry's mutex guards only its map. A channel's broadcast keeps the
// 2 newest frames, shared by all receivers: a socket that falls behind skips
// frames and never queues them. A loop ends at the start of the first pass
// that finds no subscriber, or when the registry is stopped (the daemon's
// shutdown); its waits are cut short by either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/broadcast.h"
#include "lib/result.h"

namespace quarlo {

inline constexpr std::size_t kMirrorChannelCapacity = 2;

// One frame as every subscriber gets it: its frame store id and the
// picture in standard base64.
struct MirrorFrame {
  std::string frameId;
  std::string data;
};
using MirrorFramePtr = std::shared_ptr<const MirrorFrame>;

struct MirrorChannel {
  MirrorChannel(std::optional<std::string> d, std::shared_ptr<std::atomic<int>> all)
      : device(std::move(d)), all_loops(std::move(all)) {}
  const std::optional<std::string> device;  // none: the first device listed
  Broadcast<MirrorFramePtr> frames{kMirrorChannelCapacity};
  std::atomic<std::size_t> subscribers{0};
  // Capture loops running for this channel (tests wait for 0), and the
  // number of the newest: a loop whose number is no longer the newest ends,
  // so a loop still finishing its last pass when subscribers come back
  // never runs beside the new one.
  std::atomic<int> loops{0};
  std::atomic<std::uint64_t> generation{0};
  // The registry's count of loops: a channel dropped from the map may
  // still have one finishing its last capture.
  const std::shared_ptr<std::atomic<int>> all_loops;

  // Wakes the loop's wait: the last subscriber went, or everything stops.
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
};

class MirrorRegistry;

// One socket's subscription: a receiver of the channel's frames and one
// count of its subscribers, given back when this goes.
class MirrorSubscription {
 public:
  MirrorSubscription(std::shared_ptr<MirrorChannel> channel,
                     std::unique_ptr<Broadcast<MirrorFramePtr>::Receiver> receiver);
  ~MirrorSubscription();
  MirrorSubscription(const MirrorSubscription&) = delete;
  MirrorSubscription& operator=(const MirrorSubscription&) = delete;

  Broadcast<MirrorFramePtr>::Receiver& receiver() { return *receiver_; }
  const std::shared_ptr<MirrorChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<MirrorChannel> channel_;
  std::unique_ptr<Broadcast<MirrorFramePtr>::Receiver> receiver_;
};

class MirrorRegistry {
 public:
  // Every loop ends (the daemon stops) and no new one starts.
  void stop();
  // The channel of a device key, if there is one (tests).
  std::shared_ptr<MirrorChannel> channel(const std::string& key);
  std::size_t size();
  // Capture loops still running, those of dropped channels included.
  int running_loops() const { return loops_->load(); }

 private:
  friend Result<std::unique_ptr<MirrorSubscription>> subscribe_mirror_frames(
      MirrorRegistry&, std::chrono::milliseconds, const std::optional<std::string>&,
      std::function<void()>);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MirrorChannel>> channels_;
  bool stopped_ = false;
  std::shared_ptr<std::atomic<int>> loops_ = std::make_shared<std::atomic<int>>(0);
};

// Subscribes to a device's frames (the first device listed without one);
// the first subscriber starts the capture loop at its interval. `waker` is
// called after every frame sent (from the loop's thread). Fails with
// "invalid mirror device" for an id that may not reach a command line.
Result<std::unique_ptr<MirrorSubscription>> subscribe_mirror_frames(
    MirrorRegistry& registry, std::chrono::milliseconds interval,
    const std::optional<std::string>& device, std::function<void()> waker = {});

// The loop body: capture, keep, send, pace; until no subscriber is left or
// the channel stops.
void mirror_capture_loop(std::shared_ptr<MirrorChannel> channel,
                         std::chrono::milliseconds interval, std::uint64_t generation);

class AppState;
// Gives the daemon its mirror registry, stopped with the daemon, and lets
// the frame store's sweeper run.
void wire_mirror_stream(AppState& state);

// The socket's interval for a client's `fps`: none 4, 0 as 1, above 10 as 10;
// 1000 ms divided by it.
std::chrono::milliseconds mirror_interval(std::optional<std::uint32_t> fps);

}  // namespace quarlo
