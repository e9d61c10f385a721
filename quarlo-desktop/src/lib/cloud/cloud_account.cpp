#include "quarlo-desktop/src/lib/cloud/cloud_account.h"

#include <boost/url/parse.hpp>

#include <tuple>

#include "lib/build_arch.h"
#include "lib/digest.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"

namespace quarlo::desktop {
namespace {

constexpr std::size_t kVerifierBytes = 48;
constexpr std::size_t kStateBytes = 24;

struct TokenRequest {
  std::string code;
  std::string code_verifier;
  std::string label;
  std::string redirect_uri;
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &TokenRequest::code),
                      json::field("code_verifier", &TokenRequest::code_verifier),
                      json::field("label", &TokenRequest::label),
                      json::field("redirect_uri", &TokenRequest::redirect_uri)};
  }
};

std::string random_base64url(std::size_t n) {
  Bytes bytes(n);
  random_fill(bytes.data(), bytes.size());
  return base64url_encode(bytes);
}

}  // namespace

Result<CloudReply> CloudClient::send(CloudMethod method, const std::string& url, std::optional<std::string> bearer,
                                     std::optional<std::string> json_body) const {
  CloudRequest r;
  r.method = method;
  r.url = url;
  r.bearer = std::move(bearer);
  r.json_body = std::move(json_body);
  r.timeout = kCloudCallTimeout;
  return cloud_request(r);
}

CloudClient build_cloud_client() { return CloudClient{}; }

Result<json::Json, CloudCallError> fetch_me(const std::string& origin, const std::string& token) {
  auto reply = build_cloud_client().send(CloudMethod::kGet, origin + "/api/native/me", token);
  if (!reply) return fail(cloud_error(kCloudNetwork, "cloud unreachable: " + reply.error()));
  if (reply->status == 401) {
    forget_cloud_token();
    return fail(cloud_error(kCloudAuth, "session expired \u2014 sign in again"));
  }
  if (reply->status >= 200 && reply->status <= 299) {
    auto value = json::parse_strict(reply->body);
    if (!value) return fail(cloud_internal_error("bad /me body: " + value.error()));
    return std::move(*value);
  }
  return fail(cloud_error(kCloudNetwork, "HTTP " + std::to_string(reply->status)));
}

SignInValues make_sign_in_values(std::uint16_t port) {
  SignInValues v;
  v.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  v.code_verifier = random_base64url(kVerifierBytes);
  const Sha256 digest = sha256_digest(v.code_verifier);
  v.code_challenge = base64url_encode(digest.data(), digest.size());
  v.state = random_base64url(kStateBytes);
  return v;
}

Result<std::string, CloudCallError> authorize_url(const std::string& origin, const SignInValues& values) {
  std::string url = origin + "/authorize";
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(cloud_internal_error("bad cloud url: " + parsed.error().message()));
  url += parsed->has_query() ? '&' : '?';
  url += "state=" + form_encode(values.state);
  url += "&redirect_uri=" + form_encode(values.redirect_uri);
  url += "&code_challenge=" + form_encode(values.code_challenge);
  url += "&code_challenge_method=S256";
  return url;
}

std::string token_request_body(const std::string& code, const SignInValues& values) {
  return json::encode(TokenRequest{code, values.code_verifier,
                                   "Quarlo Desktop (" + std::string(build_os()) + ")", values.redirect_uri});
}

}  // namespace quarlo::desktop
