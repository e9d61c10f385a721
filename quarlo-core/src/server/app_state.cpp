#include "server/app_state.h"

#include "lib/env.h"
#include "lib/utf8.h"
#include "server/listen.h"
#include "foundation/policy.h"

namespace quarlo {
namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (v == w) return true;
  return false;
}

}  // namespace

StartSettings read_start_settings() {
  StartSettings s;
  if (auto v = env_get("QUARLO_PREVIEW_PORT")) s.preview_port = parse_port(*v).value_or(0);
  if (auto v = env_get("QUARLO_ALLOW_WRITE");
      v && one_of(trim_space(*v), {"0", "no", "off", "false"})) {
    // The older name may turn writes back on, but never against a lock.
    auto older = env_get("QUARLO_ALLOW_WRITES");
    s.allow_write = older && one_of(trim_space(*older), {"1", "on", "yes", "true"}) &&
                    !setting_locked("allowWrite");
  }
  return s;
}

AppState::AppState(std::string admin_token, DeviceTable devices, AppStateOptions options)
    : auth(std::move(admin_token), std::move(devices), options.clocks),
      clocks(options.clocks),
      quick_tunnel(options.clocks.monotonic),
      started_at(auth.bad_credentials.now()),
      preview_port(options.settings.preview_port),
      allow_write(options.settings.allow_write),
      keep_awake(options.keep_awake_backend ? std::move(options.keep_awake_backend)
                                            : make_keep_awake_backend()),
      blocking(options.pool) {
  shutdown.on_set([this] {
    download_permits.close();
    git_listing_permits.close();
  });
}

std::uint16_t own_api_port(const AppState& state) {
  if (const std::uint16_t bound = state.listen_port.load(); bound != 0) return bound;
  return daemon_port_from_env();
}

}  // namespace quarlo
