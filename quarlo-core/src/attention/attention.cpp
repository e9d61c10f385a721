// UNFINISHED: attention detection is not built yet. These bodies are the
// seam its store and watchers will fill; they must not pretend to detect.
#include "attention/attention.h"

namespace quarlo {

void attention_note_output(AttentionStore&, std::string_view) {}

void attention_feed_output(AttentionStore&, std::string_view, const std::optional<std::string>&,
                           std::string_view) {}

void attention_session_exited(AttentionStore&, std::string_view) {}

json::Json attention_session_state(AttentionStore&, std::string_view, std::uint64_t now_ms) {
  // The store holds no records yet, and a session without one is idle.
  return json::Json{{"since", now_ms}, {"state", "idle"}};
}

bool attention_mark_seen(AttentionStore&, std::string_view) { return false; }

void unwatch_session(WatchRegistry&, std::string_view) {}

void start_session_watchers(WatchRegistry&, AttentionStore&,
                            const std::vector<std::pair<std::string, std::string>>&) {}

}  // namespace quarlo
