// Where the desktop keeps its cloud access token: one item of the user's
// secret store. The program uses the Secret Service (secret_service_store.h);
// unit tests use a store in memory. There is no plain-file fallback: a
// machine without a usable Secret Service keeps no sign-in.
//
// Calls block (a D-Bus round trip, maybe an unlock prompt): make them on a
// worker thread, never on an event loop and never under a lock of ours.
#pragma once

#include <optional>
#include <string>

#include "lib/result.h"

namespace quarlo::desktop {

struct TokenStoreError {
  enum class Kind {
    kUnavailable,  // the store cannot be opened (no session bus, no service, ...)
    kFailed,       // it was open, but the operation failed
  };
  Kind kind = Kind::kFailed;
  std::string text;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The token, or nothing when no item exists.
  virtual Result<std::optional<std::string>, TokenStoreError> lookup() = 0;
  // Creates the item or replaces its secret.
  virtual Result<void, TokenStoreError> store(const std::string& token) = 0;
  // Deletes the item; a missing item is not an error.
  virtual Result<void, TokenStoreError> clear() = 0;
};

}  // namespace quarlo::desktop
