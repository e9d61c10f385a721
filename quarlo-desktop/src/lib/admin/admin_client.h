// The desktop's client of the daemon's /admin routes: one HTTP request to
// 127.0.0.1 at the daemon port with "Authorization: Bearer <admin token>",
// its answer as a JSON value or an `AdminCallError` for the page.
//
// Nothing is kept between calls: each reads the port and the token again
// and makes its own connection, so a rotated token or a moved daemon takes
// effect at the next call. Before a connection is made, the listener on the
// port must not belong to another user: the token is never sent there.
//
// Calls block their thread for up to their time limit (the transport runs a
// private loop on it): call them from the runtime's blocking pool, never
// from the GTK thread or an event-loop thread. Any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

// The status reads of the poller and of `fetch_admin_status`: 1 s plus 800 ms.
inline constexpr std::chrono::milliseconds kAdminStatusTimeout{1800};
// Every other read, and every change (`desktop_admin_send`).
inline constexpr std::chrono::milliseconds kAdminCallTimeout{4000};

using AdminReply = Result<json::Json, AdminCallError>;

// The port of the daemon to talk to: the in-process daemon's while it
// serves; else `config.json` "port" when it is a JSON integer 1-65535; else
// the port the command line installed the service with; else PORT, else
// 38787. Never fails.
std::uint16_t daemon_port();
// The "port" rule of `config.json` alone, on the file's text.
std::optional<std::uint16_t> config_json_port(std::string_view config_text);

// QUARLO_TOKEN when it sets the token (the daemon in this process honours
// it); else `token` in the data folder, read now, with white space trimmed
// from both ends. The failure is kind "internal" with the detail
// "cannot read ~/.quarlo/token: " and the reason.
Result<std::string, AdminCallError> read_admin_token();

// GET /admin{path} within `timeout`; `path` begins with "/" and carries its
// own query text. The answer's JSON (null for an empty or unreadable body).
AdminReply desktop_admin_get(std::string_view path, std::chrono::milliseconds timeout);
// POST, PUT, PATCH or DELETE of /admin{path}, with the body as JSON when
// given; 4 s.
AdminReply desktop_admin_send(std::string_view method, std::string_view path, const std::optional<json::Json>& body);

// The page's form of the failure: {"kind","status","message","fields",
// "detail"} with absent members null, then "code" only when there is one.
std::string admin_error_to_json(const AdminCallError& error);

// A failure of kind "internal" with the generic sentence.
AdminCallError admin_internal_error(std::optional<std::string> detail);

}  // namespace quarlo::desktop
