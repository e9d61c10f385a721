// Where the native side's events for the page go: one event name and its
// JSON payload per call. The shell's form hands them to the page's script;
// tests record them. `emit` is called from the runtime's blocking pool and
// must not wait for the main thread; a failure to deliver is dropped.
#pragma once

#include <string>
#include <string_view>

namespace quarlo::desktop {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace quarlo::desktop
