#include "foundation/cloud_link.h"

#include <unistd.h>

#include <atomic>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "lib/utf8.h"
#include "foundation/secret_store.h"

namespace quarlo {

#ifdef QUARLO_TEST_HOOKS
namespace {

// "http://127.0.0.1:" and a port 1-65535 without leading zeros, trailing
// "/" dropped; nothing for anything else.
std::optional<std::string> loopback_origin(std::string_view v) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!v.starts_with(kPrefix)) return std::nullopt;
  while (v.ends_with('/')) v.remove_suffix(1);
  std::string_view port = v.substr(kPrefix.size());
  if (port.empty() || port.size() > 5 || port.front() == '0' ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  if (auto n = parse_unsigned<std::uint16_t>(port); !n) return std::nullopt;
  return std::string(v);
}

}  // namespace
#endif

std::string cloud_base_url() {
#ifdef QUARLO_TEST_HOOKS
  if (auto origin = env_get("QUARLO_TEST_CLOUD_ORIGIN")) {
    if (auto accepted = loopback_origin(*origin)) return *accepted;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      log_err("cloud: QUARLO_TEST_CLOUD_ORIGIN must be http://127.0.0.1:<port>; ignoring it");
  }
#endif
  return std::string(kCloudBaseUrl);
}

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
  link->url = cloud_base_url();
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
