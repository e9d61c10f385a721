// What a key press does to the full-screen manager: Ctrl-C first (it quits
// from anywhere), then the open dialog's keys, then the filter being typed,
// then the main screen's keys (groups, selection, refresh, pair, help,
// quit), and last the keys of the selected row.
//
// Pure state changes on the App, on the loop thread between two snapshot
// refreshes: no handler talks to the daemon, reads files or draws. What a
// key asks the loop to carry out comes back as the pending action. While a
// dialog's key is handled the dialog lives outside the App, and exactly one
// overlay (or none) is put back before the handler returns. Typed text
// takes printable characters only and is bounded by a limit in characters,
// so no key grows the state without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/clock.h"
#include "tui/app.h"
#include "tui/term/keys.h"

namespace quarlo::cli::tui {

// The most characters the list filter takes.
inline constexpr std::size_t kFilterLimit = 64;

// The last row of the permissions dialog: the access level (0), the seven
// permissions (1-7), agents, sessions, folders, reconnect, block, remove.
inline constexpr std::size_t kPermissionsLastRow = 13;

// Every key press, in the global order; the action for the loop, if any.
// Repeats and releases do nothing.
std::optional<ManagerAction> app_handle_key(App& app, const KeyEvent& key, MonoTime now);

// The keys of the open overlay. It has been taken out of the App, and the
// handler puts back the overlay to show next (the same, another, or none).
// The permissions and folders dialogs close, whatever the key, once their
// device has left the snapshot.
std::optional<ManagerAction> app_on_key(App& app, Overlay overlay, const KeyEvent& key,
                                        MonoTime now);

// The keys of the focused group's selected row.
std::optional<ManagerAction> app_on_row_key(App& app, const KeyEvent& key, MonoTime now);

// How many characters a text input takes for its purpose.
std::size_t input_limit(const InputPurpose& purpose);

// Typed text: a character of code point 32 or more outside 127-159 (no
// tab, control or C1 character), typed without Ctrl or Alt.
bool is_typable(const KeyEvent& key);
// Appends the key's character to `text` when it is typable and `text` has
// fewer than `limit` characters; true when it did.
bool type_into(std::string& text, const KeyEvent& key, std::size_t limit);
// Removes the last character (not byte).
void erase_last_char(std::string& text);

}  // namespace quarlo::cli::tui
