// UNFINISHED: attention detection is not built yet. These bodies are the
// seam its store and watchers will fill; they must not pretend to detect.
#include "attention.h"

namespace quarlo {

void attention_note_output(AttentionStore&, std::string_view) {}

void attention_feed_output(AttentionStore&, std::string_view, const std::optional<std::string>&,
                           std::string_view) {}

void attention_session_exited(AttentionStore&, std::string_view) {}

void unwatch_session(WatchRegistry&, std::string_view) {}

}  // namespace quarlo
