#include "session_backend/session_services.h"

#include <memory>

#include "server/app_state.h"
#include "attention/attention.h"
#include "attention/watch_registry.h"
#include "lib/session_id.h"
#include "live/hub.h"
#include "session_backend/device_pins.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_backend/size_pins.h"

namespace quarlo {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

class NativeHubSessions final : public HubSessionOps {
 public:
  Result<HubCommand, SessionEngineError> embedded_attach_command(std::string_view id) override {
    auto cmd = quarlo::embedded_attach_command(id);
    if (!cmd) return fail(std::move(cmd.error()));
    return HubCommand{std::move(cmd->argv), std::move(cmd->env), std::move(cmd->cwd)};
  }
  Result<bool, SessionEngineError> session_alive(std::string_view id) override {
    return quarlo::session_alive(id);
  }
  std::pair<bool, std::uint64_t> latest_other_input(std::string_view id,
                                                    std::optional<pid_t> excluded) override {
    auto a = quarlo::latest_other_input(id, excluded);
    return {a.found, a.latest_ms};
  }
  std::optional<std::string> live_session_agent(std::string_view id) override {
    return quarlo::live_session_agent(id);
  }
  std::optional<TermSize> session_size(std::string_view id) override {
    return quarlo::session_size(id);
  }
  std::optional<protocol::Welcome> fetch_welcome(std::string_view id) override {
    return quarlo::fetch_welcome(id);
  }
  void pin_session_size(std::string_view id) override { quarlo::pin_session_size(size_pins(), id); }
  void resize_pinned_session(std::string_view id, std::uint16_t cols,
                             std::uint16_t rows) override {
    quarlo::resize_pinned_session(size_pins(), id, cols, rows);
  }
  void release_size_pin(std::string_view id) override {
    quarlo::release_size_pin(size_pins(), id);
  }
};

class NativeDevicePins final : public SessionDevicePins {
 public:
  bool session_refuses_all_devices(std::string_view id) const override {
    return quarlo::session_refuses_all_devices(id);
  }
  bool device_admitted_by_pin(std::string_view id,
                              const std::optional<std::string>& device) const override {
    return device_passes_pin(id, view_of(device));
  }
  bool device_passes_pin_cached(std::string_view id,
                                const std::optional<std::string>& device) const override {
    return quarlo::device_passes_pin_cached(id, view_of(device));
  }
  std::optional<bool> device_passes_pin_if_fresh(
      std::string_view id, const std::optional<std::string>& device) const override {
    return quarlo::device_passes_pin_if_fresh(id, view_of(device));
  }
};

class NativeSessionLookup final : public SessionLookup {
 public:
  std::optional<std::vector<std::string>> live_session_roots(std::string_view id) const override {
    return quarlo::live_session_roots(id);
  }
  PinAndRoots pin_and_live_roots(std::string_view id,
                                 const std::optional<std::string>& device) const override {
    // As device_passes_pin: a session refusing every device is not asked.
    if (quarlo::session_refuses_all_devices(id) || !is_valid_session_id(id)) return {};
    auto both = session_pin_and_live_roots(id);
    return {quarlo::device_admitted_by_pin(std::move(both.pin), view_of(device)),
            std::move(both.live_roots)};
  }
  std::optional<std::vector<std::string>> live_session_ids() const override {
    return quarlo::live_session_ids();
  }
  std::vector<std::string> saved_session_ids() const override {
    std::vector<std::string> ids;
    for (auto& e : load_session_entries(sessions_json_path())) ids.push_back(std::move(e.id));
    return ids;
  }
};

AttentionHooks native_attention_hooks() {
  AttentionHooks hooks;
  // Any failure to ask the host is no screen.
  hooks.capture = [](std::string_view id) -> std::optional<std::string> {
    auto text = capture_session_text(id);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  hooks.size = [](std::string_view id) { return session_size(id); };
  hooks.activity = [](std::string_view id) {
    auto a = local_client_activity(id);
    // The store keeps whole seconds.
    return LocalActivity{a.found, a.latest_ms / 1000};
  };
  return hooks;
}

}  // namespace

void wire_session_services(AppState& state) {
  state.attention = std::make_shared<AttentionStore>(state.clocks, native_attention_hooks());
  state.watches = std::make_shared<WatchRegistry>();
  state.live_sessions = std::make_shared<LiveSessions>(std::make_shared<NativeHubSessions>(),
                                                       state.attention, *state.watches);
  state.device_pins = std::make_shared<NativeDevicePins>();
  state.session_lookup = std::make_shared<NativeSessionLookup>();
  state.count_sessions = [] {
    // No usable run directory: no sessions.
    auto list = list_native_sessions();
    return list ? list->sessions.size() : std::size_t{0};
  };
}

}  // namespace quarlo
