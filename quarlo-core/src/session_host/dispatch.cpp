#include "session_host/dispatch.h"

namespace quarlo::session_host {

using protocol::FrameType;

DispatchResult dispatch_client_frame(const StatePtr& state, const ClientPtr& client,
                                     const protocol::HostFrame& frame) {
  switch (frame.type) {
    case FrameType::kHello:
      queue_frame(*client, protocol::encode_error_frame(protocol::error_code::kBadFrame,
                                                        protocol::error_text::kHelloAlreadySaid,
                                                        false));
      return DispatchResult::kContinue;
    case FrameType::kPing:
      queue_frame(*client, protocol::encode_counter_frame(FrameType::kPong,
                                                          protocol::ping_n(frame.payload)));
      return DispatchResult::kContinue;
    case FrameType::kBye:
      return DispatchResult::kStop;
    default:
      // The other requests arrive with the request dispatcher.
      queue_frame(*client, protocol::encode_error_frame(protocol::error_code::kBadFrame,
                                                        "not built yet", false));
      return DispatchResult::kContinue;
  }
}

}  // namespace quarlo::session_host
