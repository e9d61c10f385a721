// The page's cloud account commands: `cloud_login` (browser sign-in),
// `cloud_me` (the signed-in account, or null) and `cloud_logout` (forget
// the token; null). Each is a task for the desktop runtime's event loop:
// its blocking steps (the opener's verdict, the callback wait, cloud calls,
// the secret store) run on `pool`, so the loop's threads never block. A
// failure is the CloudCallError the page gets (cloud_error_json).
//
// Two sign-ins may run at once: each has its own listener, port, state and
// verifier, and the one that stores its token last leaves it in the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/blocking_pool.h"
#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/cloud/callback_listener.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"

namespace quarlo::desktop {

using CloudCommandResult = Result<json::Json, CloudCallError>;

// The /api/native/me reply after a completed sign-in.
boost::asio::awaitable<CloudCommandResult> cloud_login(BlockingPool& pool, CallbackTimings timings = {});
// The /api/native/me reply, or null when no one is signed in or the cloud
// no longer takes the token.
boost::asio::awaitable<CloudCommandResult> cloud_me(BlockingPool& pool);
// Null; the token is forgotten even when the cloud cannot be told.
boost::asio::awaitable<CloudCommandResult> cloud_logout(BlockingPool& pool);

}  // namespace quarlo::desktop
