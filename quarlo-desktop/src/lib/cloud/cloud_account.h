// The desktop user's own sign-in to the cloud service, and what the cloud
// account and cloud link commands share: the HTTP client of one cloud call,
// the account reply of /api/native/me, and the values of one browser
// sign-in (authorization code with PKCE, S256, and a loopback redirect).
//
// Every call blocks (up to the 15 s limit): run it on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cloud_http.h"
#include "lib/encoding.h"
#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"

namespace quarlo::desktop {

inline constexpr auto kCloudCallTimeout = std::chrono::seconds(15);

// One cloud call's client: the core's cloud_request (TLS verified, no
// redirect followed, proxies from the overlay) with the 15 s limit from
// connecting to the end of the body.
class CloudClient {
 public:
  // Fails only on transport problems; any status is a reply.
  Result<CloudReply> send(CloudMethod method, const std::string& url, std::optional<std::string> bearer,
                          std::optional<std::string> json_body = std::nullopt) const;
};

// libcurl makes its handle per request, and a handle that cannot be made
// is that request's transport failure: building the client cannot fail.
CloudClient build_cloud_client();

// GET {origin}/api/native/me with the token. "network" with "cloud
// unreachable: {}" or "HTTP {}"; a 401 forgets the token and gives "auth"
// with "session expired — sign in again"; "internal" with "bad /me body: {}".
Result<json::Json, CloudCallError> fetch_me(const std::string& origin, const std::string& token);

// The values of one sign-in attempt.
struct SignInValues {
  std::string redirect_uri;    // "http://127.0.0.1:{port}/callback"
  std::string code_verifier;   // 48 random bytes, base64url: 64 characters
  std::string code_challenge;  // SHA-256 of the verifier, base64url: 43 characters
  std::string state;           // 24 random bytes, base64url: 32 characters
};
SignInValues make_sign_in_values(std::uint16_t port);

using quarlo::form_encode;

// {origin}/authorize with state, redirect_uri, code_challenge and
// code_challenge_method=S256, in this order; "bad cloud url: {}" when that
// is not a URL.
Result<std::string, CloudCallError> authorize_url(const std::string& origin, const SignInValues& values);

// The body of POST /api/native/token: {"code","code_verifier","label",
// "redirect_uri"} in this order; the label is "Quarlo Desktop (linux)".
std::string token_request_body(const std::string& code, const SignInValues& values);

}  // namespace quarlo::desktop
