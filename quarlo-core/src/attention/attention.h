// Attention detection and its notifications: what the rest of the daemon
// tells it about sessions. UNFINISHED: only the calls exist so far; the
// store, the prompt detector, the watchers and the notifier are not built
// yet, and until they are these calls record nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json_record.h"

namespace quarlo {

// The per-session attention records (unfinished: holds nothing yet).
class AttentionStore {};

// New output of a session: its next prompt check is due in 1.5 s.
void attention_note_output(AttentionStore& store, std::string_view session_id);
// Decoded output text of a session, for its prompt detector.
void attention_feed_output(AttentionStore& store, std::string_view session_id,
                           const std::optional<std::string>& agent, std::string_view text);
// The session ended: its record goes and an `exit` event is queued.
void attention_session_exited(AttentionStore& store, std::string_view session_id);
// The session's state as clients see it: {"since", "state"} and "promptId"
// when a prompt was notified. A session without a record is idle since now.
json::Json attention_session_state(AttentionStore& store, std::string_view session_id,
                                   std::uint64_t now_ms);
// A user looked at the session: its unseen mark goes. True when that
// changed anything.
bool attention_mark_seen(AttentionStore& store, std::string_view session_id);

// The session watchers (unfinished: holds nothing yet).
class WatchRegistry {};

// Stops watching a session from outside (its output hub feeds it from now on).
void unwatch_session(WatchRegistry& registry, std::string_view session_id);
// Starts a watcher for each (session id, agent) that has none.
void start_session_watchers(WatchRegistry& registry, AttentionStore& store,
                            const std::vector<std::pair<std::string, std::string>>& sessions);

}  // namespace quarlo
