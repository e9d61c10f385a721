// The process-wide slot in front of the cloud access token's item in the
// secret store: not loaded (the store has not been read in this run, or
// the last read failed), signed out (no item), or the token.
//
// One mutex guards the slot and is held only while the slot is read or
// replaced; the store is called outside it, so two loads may both read the
// store and both set the slot. Every member blocks on the store: call them
// on a worker thread. The token is never logged and never put in a detail.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"
#include "quarlo-desktop/src/lib/cloud/token_store.h"

namespace quarlo::desktop {

// The token, or nothing when signed out or when the store could not be
// read (then the next call reads it again).
std::optional<std::string> load_cloud_token();

// The token the slot holds now, without asking the store: for hiding it
// in texts that leave the computer. Never blocks on the store.
std::optional<std::string> held_cloud_token();

// Writes the token to the store, then to the slot. "keychain unavailable:
// {}" when the store cannot be opened, "keychain write failed: {}" when the
// write fails; the slot is unchanged then.
Result<void, CloudCallError> store_cloud_token(const std::string& token);

// Deletes the item (every failure ignored) and marks the slot signed out.
void forget_cloud_token();

// Replaces the store behind the slot and empties the slot (not loaded).
// The program keeps the Secret Service; tests put a store in memory here.
void set_cloud_token_store(std::shared_ptr<TokenStore> store);

}  // namespace quarlo::desktop
