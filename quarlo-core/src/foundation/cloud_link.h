// This computer's link to a cloud account (the cloud's base address and the
// bearer token the cloud issued for this computer) and the relay tunnel's
// credentials that a tunnel claim grants. Both live in the secret store;
// the link's older home, the plain file `cloud-link.json`, is read and moved
// into the store on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

// kCloudBaseUrl, the cloud service's https origin, is fixed at build time
// (the CMake setting QUARLO_CLOUD_BASE_URL). A link always carries it: the
// address kept in storage is never used.
#include "foundation/cloud_base_url.h"
#include "lib/json_record.h"

namespace quarlo {

// The one origin every cloud call starts from: kCloudBaseUrl. Only a build
// with the test hooks reads QUARLO_TEST_CLOUD_ORIGIN, and only an exact
// "http://127.0.0.1:<port>", so tests reach a fake cloud on loopback and a
// release build never anything but the built-in address.
std::string cloud_base_url();

inline constexpr std::string_view kCloudLinkSecret = "cloud-link";
inline constexpr std::string_view kTunnelTokenSecret = "cloud-tunnel-token";
inline constexpr std::string_view kTunnelHostnameSecret = "cloud-tunnel-hostname";

struct CloudLink {
  std::string url;
  std::string token;
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &CloudLink::url), json::field("token", &CloudLink::token)};
  }
  bool operator==(const CloudLink&) const = default;
};

// `cloud-link.json` in the data directory.
std::string cloud_link_file_path();

// A stored record: one JSON object with the string members `url` and
// `token` (others ignored); anything else is unreadable.
std::optional<CloudLink> parse_cloud_link(std::string_view bytes);

// The link, or nothing when not linked (every problem counts as not
// linked). A readable legacy file is copied byte for byte into the secret
// and removed once the secret reads back identical.
std::optional<CloudLink> load_cloud_link();

struct TunnelCredentials {
  std::string token;
  std::string hostname;
  bool operator==(const TunnelCredentials&) const = default;
};

// Both secrets present and UTF-8, else nothing.
std::optional<TunnelCredentials> load_tunnel_credentials();

}  // namespace quarlo
