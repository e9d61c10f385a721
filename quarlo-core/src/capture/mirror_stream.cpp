#include "capture/mirror_stream.h"

#include <pthread.h>

#include <algorithm>

#include "capture/frame_store.h"
#include "capture/mirror.h"
#include "lib/encoding.h"
#include "lib/log.h"
#include "lib/thread.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

constexpr std::size_t kCaptureLoopStack = 256 * 1024;
constexpr std::string_view kInvalidDevice = "invalid mirror device";

void wake(MirrorChannel& channel) {
  { std::lock_guard lock(channel.mu); }
  channel.wake.notify_all();
}

}  // namespace

std::chrono::milliseconds mirror_interval(std::optional<std::uint32_t> fps) {
  const std::uint32_t rate = std::clamp<std::uint32_t>(fps.value_or(4), 1, 10);
  return std::chrono::milliseconds(1000 / rate);
}

MirrorSubscription::MirrorSubscription(
    std::shared_ptr<MirrorChannel> channel,
    std::unique_ptr<Broadcast<MirrorFramePtr>::Receiver> receiver)
    : channel_(std::move(channel)), receiver_(std::move(receiver)) {}

MirrorSubscription::~MirrorSubscription() {
  receiver_.reset();
  // The last one out lets the loop end now instead of after its wait.
  if (channel_->subscribers.fetch_sub(1) == 1) wake(*channel_);
}

void MirrorRegistry::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [key, channel] : channels_) {
    {
      std::lock_guard c(channel->mu);
      channel->stopping = true;
    }
    channel->wake.notify_all();
  }
}

std::shared_ptr<MirrorChannel> MirrorRegistry::channel(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}

std::size_t MirrorRegistry::size() {
  std::lock_guard lock(mu_);
  return channels_.size();
}

Result<std::unique_ptr<MirrorSubscription>> subscribe_mirror_frames(
    MirrorRegistry& registry, std::chrono::milliseconds interval,
    const std::optional<std::string>& device, std::function<void()> waker) {
  if (device && !is_valid_mirror_device(*device)) return fail(std::string(kInvalidDevice));
  const std::string key = device.value_or("");
  std::shared_ptr<MirrorChannel> channel;
  bool stopped;
  {
    std::lock_guard lock(registry.mu_);
    stopped = registry.stopped_;
    std::erase_if(registry.channels_, [&](const auto& entry) {
      return entry.first != key && entry.second->subscribers.load() == 0;
    });
    auto& slot = registry.channels_[key];
    if (!slot) slot = std::make_shared<MirrorChannel>(device, registry.loops_);
    channel = slot;
  }
  auto receiver = channel->frames.subscribe(std::move(waker));
  auto subscription = std::make_unique<MirrorSubscription>(channel, std::move(receiver));
  if (channel->subscribers.fetch_add(1) == 0 && !stopped) {
    // A loop of an earlier run of subscribers may still be finishing its
    // last pass; the new number ends it, and this one takes over.
    const std::uint64_t generation = channel->generation.fetch_add(1) + 1;
    channel->loops.fetch_add(1);
    channel->all_loops->fetch_add(1);
    auto t = start_thread("mirror-capture", kCaptureLoopStack, [channel, interval, generation] {
      mirror_capture_loop(channel, interval, generation);
    });
    if (!t) {
      channel->loops.fetch_sub(1);
      channel->all_loops->fetch_sub(1);
      log_err("mirror: could not start a capture loop");
    } else {
      ::pthread_detach(*t);
    }
  }
  return subscription;
}

void mirror_capture_loop(std::shared_ptr<MirrorChannel> channel,
                         std::chrono::milliseconds interval, std::uint64_t generation) {
  const std::string source = "mirror:" + channel->device.value_or("");
  auto ended = [&] {
    return channel->stopping || channel->subscribers.load() == 0 ||
           channel->generation.load() != generation;
  };
  auto over = [&] {
    std::lock_guard lock(channel->mu);
    return ended();
  };
  using Clock = std::chrono::steady_clock;
  // Captures start on a fixed schedule, so the time spent outside the
  // capture (waking, sending) does not push every later one back.
  Clock::time_point next = Clock::now();
  while (!over()) {
    auto shot = capture_mirror_frame(channel->device);
    if (shot) {
      auto frame = std::make_shared<MirrorFrame>();
      frame->data = base64_encode(shot->bytes);
      frame->frameId = store_frame(source, std::move(shot->bytes));
      channel->frames.send(std::move(frame));
      next += interval;
      // A capture late by a whole interval or more starts the schedule
      // again instead of catching up in a burst.
      if (const auto at = Clock::now(); at - next >= interval) next = at;
    } else {
      // Failures are neither sent nor logged: subscribers see a gap, and
      // the next try comes one whole interval later.
      next = Clock::now() + interval;
    }
    std::unique_lock lock(channel->mu);
    channel->wake.wait_until(lock, next, ended);
  }
  channel->loops.fetch_sub(1);
  channel->all_loops->fetch_sub(1);
}

void wire_mirror_stream(AppState& state) {
  auto registry = std::make_shared<MirrorRegistry>();
  state.mirrors = registry;
  state.shutdown.on_set([registry] { registry->stop(); });
  allow_frame_sweeper();
}

}  // namespace quarlo
