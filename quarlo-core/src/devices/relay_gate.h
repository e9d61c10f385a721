// The plaintext relay gate: frames that come through the relay tunnel
// outside the end-to-end channel can be read by the relay hub, so while the
// `relayPlaintext` setting refuses them (the default) only the channel's own
// `/e2e` stream, the health and identity probes and the web preview's
// surface are executed; every other request or stream gets a fixed refusal.
// The relay tunnel asks refuse_plaintext_relay() (foundation/settings.h)
// afresh for every frame, so a changed setting applies from the next one.
// Frames inside the end-to-end channel never pass here. No state.
#pragma once

#include <optional>

#include "devices/relay.h"

namespace quarlo {

// True when the frame may be executed; `refuse` is refuse_plaintext_relay().
bool plaintext_frame_allowed(const InnerFrame& frame, bool refuse);

// The answer to a refused frame (426 e2e_required for a request, close 1008
// "e2e_required" for a stream, nothing for other kinds), after one line on
// standard error.
std::optional<OuterFrame> refuse_plaintext_frame(InnerFrame frame);

}  // namespace quarlo
