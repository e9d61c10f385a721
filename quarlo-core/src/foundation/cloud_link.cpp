#include "foundation/cloud_link.h"

#include <unistd.h>

#include "foundation/home.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "foundation/secret_store.h"

namespace quarlo {

std::string cloud_link_file_path() { return data_file("cloud-link.json"); }

std::optional<CloudLink> parse_cloud_link(std::string_view bytes) {
  auto j = json::parse_strict(bytes);
  // The record layer also reads the array form; a stored link is an object.
  if (!j || !j->is_object()) return std::nullopt;
  auto link = json::from_json<CloudLink>(*j);
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::optional<CloudLink> load_cloud_link() {
  std::optional<std::string> bytes;
  const auto file = cloud_link_file_path();
  if (auto text = read_file(file); text && *text && parse_cloud_link(**text)) {
    bytes = **text;
    // Move the older plain file into the secret store, and drop the file
    // only once the store demonstrably holds the same bytes.
    if (write_secret(kCloudLinkSecret, *bytes)) {
      if (auto back = read_secret(kCloudLinkSecret); back && *back == *bytes)
        ::unlink(file.c_str());
    }
  } else {
    bytes = read_secret(kCloudLinkSecret);
  }
  if (!bytes) return std::nullopt;
  auto link = parse_cloud_link(*bytes);
  if (!link) return std::nullopt;
  link->url = std::string(kCloudBaseUrl);
  return link;
}

std::optional<TunnelCredentials> load_tunnel_credentials() {
  auto token = read_secret(kTunnelTokenSecret);
  if (!token) return std::nullopt;
  auto hostname = read_secret(kTunnelHostnameSecret);
  if (!hostname) return std::nullopt;
  if (!is_valid_utf8(*token) || !is_valid_utf8(*hostname)) return std::nullopt;
  return TunnelCredentials{std::move(*token), std::move(*hostname)};
}

}  // namespace quarlo
