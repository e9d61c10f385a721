#include "preview/preview_state.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/encoding.h"
#include "preview/preview_runtime.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

// 18 random bytes make exactly 24 Base64 characters, so no padding is ever
// needed.
constexpr std::size_t kTokenBytes = 18;

}  // namespace

PreviewState::PreviewState(Options options)
    : clock_(std::move(options.clock)), api_port_(std::move(options.api_port)) {}

PreviewState::~PreviewState() {
  // A connection accepted just now asks for the runtime while its loops
  // stop: it must still find it.
  if (runtime_) runtime_->stop();
  runtime_.reset();
}

PreviewRuntime& PreviewState::runtime() {
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<PreviewRuntime>(); });
  return *runtime_;
}

MonoTime PreviewState::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

std::string PreviewState::issue_grant(std::optional<std::string> rewrite_host) {
  std::lock_guard lock(tokens_mu_);
  const MonoTime t = now();
  if (tokens_.size() > kPreviewGrantPruneAbove) {
    std::erase_if(tokens_, [t](const auto& item) { return !item.second.valid_at(t); });
  }
  std::string token = new_preview_token();
  tokens_[token] = PreviewGrant{std::move(rewrite_host), std::nullopt, t + kPreviewGrantLifetime};
  return token;
}

std::optional<PreviewGrant> PreviewState::valid_grant(std::string_view token) const {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end() || !it->second.valid_at(now())) return std::nullopt;
  return it->second;
}

bool PreviewState::store_learned_host(std::string_view token, std::string host) {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return false;
  it->second.learned_host = std::move(host);
  return true;
}

std::size_t PreviewState::grant_count() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_.size();
}

std::optional<std::uint16_t> PreviewState::tls_bridge_port(std::uint16_t port) const {
  std::lock_guard lock(tls_mu_);
  auto it = tls_ports_.find(port);
  if (it == tls_ports_.end() || !it->second.tls) return std::nullopt;
  return it->second.bridge_port;
}

void PreviewState::record_tls_bridge(std::uint16_t port, TlsBridgeEntry entry) {
  std::function<void()> close_older;
  {
    std::lock_guard lock(tls_mu_);
    auto& slot = tls_ports_[port];
    close_older = std::move(slot.close_listener);
    slot = std::move(entry);
  }
  // Outside the lock: closing only posts to the bridge's own loop.
  if (close_older) close_older();
}

void PreviewState::forget_tls_port(std::uint16_t port) {
  std::function<void()> close;
  {
    std::lock_guard lock(tls_mu_);
    auto it = tls_ports_.find(port);
    if (it == tls_ports_.end()) return;
    close = std::move(it->second.close_listener);
    tls_ports_.erase(it);
  }
  if (close) close();
}

bool PreviewState::is_own_port(std::uint16_t port) const {
  if (port == 0) return false;
  if (api_port_ && port == api_port_()) return true;
  return port == listener_port_.load();
}

std::uint16_t PreviewState::listener_port() {
  std::lock_guard lock(listener_mu_);
  return listener_port_;
}

void PreviewState::reset() {
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.clear();
  }
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(tls_mu_);
    for (auto& [port, entry] : tls_ports_)
      if (entry.close_listener) closers.push_back(std::move(entry.close_listener));
    tls_ports_.clear();
  }
  for (auto& close : closers) close();
  {
    std::lock_guard lock(listener_mu_);
    listener_port_ = 0;
  }
  target_port = 0;
}

PreviewState& preview_state(AppState& state) {
  std::call_once(state.preview_once, [&state] {
    // The state lives inside the daemon's state and goes first, so its
    // tasks may read the daemon's port through a plain reference.
    state.preview = std::make_shared<PreviewState>(PreviewState::Options{
        state.clocks.monotonic, [&state] { return own_api_port(state); }});
  });
  return *state.preview;
}

std::string new_preview_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    throw std::runtime_error("preview: the random source failed");
  return base64url_encode(bytes, sizeof bytes);
}

std::string preview_cookie_line(std::string_view token, bool secure) {
  std::string line = "Set-Cookie: pv=";
  line += token;
  line += "; Path=/; HttpOnly; SameSite=Lax";
  if (secure) line += "; Secure";
  line += "\r\n";
  return line;
}

std::uint16_t preview_listen_port(const AppState& state) { return state.preview_port; }

std::uint16_t active_preview_port(const AppState& state) {
  return state.preview_listener_port.load();
}

void publish_preview_listener(AppState& state, PreviewState::ListenerGuard& held,
                              std::uint16_t port) {
  held.set_port(port);
  state.preview_listener_port.store(port);
}

}  // namespace quarlo
