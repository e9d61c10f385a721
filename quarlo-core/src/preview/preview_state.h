// The web preview's shared state. The daemon keeps one preview at a time:
// one preview listener per daemon process and one target port, which every
// token reaches; tokens differ only in the hosts the proxy treats as local
// for them and in their expiry. PreviewState holds the grants, the TLS
// bridges in front of development servers that speak only HTTPS, the
// listener's port and the target port; it lives in AppState behind a shared
// pointer for the daemon's life, and everything in it is lost when the
// daemon stops.
//
// Locks, each held only for one lookup, insert or removal and never across
// a wait: the grants, the TLS bridges. The listener lock is the exception:
// the token route holds it across the bind (on a blocking-pool thread), so
// that concurrent first requests start exactly one listener; the proxy never
// takes it. The target port is a lock-free atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/clock.h"

namespace quarlo {

class AppState;
class PreviewRuntime;

// How long a grant is valid after it is issued.
inline constexpr std::chrono::seconds kPreviewGrantLifetime{1800};
// Above this many grants, issuing one first removes the expired ones.
inline constexpr std::size_t kPreviewGrantPruneAbove = 1000;

struct PreviewGrant {
  // The host the phone named as local for this token (rewriteOrigin).
  std::optional<std::string> rewrite_host;
  // A host learned from a rewritten page.
  std::optional<std::string> learned_host;
  MonoTime expires;
  // Valid while the clock is strictly before `expires`.
  bool valid_at(MonoTime now) const { return now < expires; }
};

// A development server port reached through a TLS bridge on 127.0.0.1.
struct TlsBridgeEntry {
  bool tls = true;
  std::uint16_t bridge_port = 0;
  // Stops the bridge's accept loop (connections it bridged go on); called
  // when the entry is replaced or forgotten. May be empty.
  std::function<void()> close_listener;
};

// The proxy's bounds, fixed when its listener starts.
struct PreviewProxySettings {
  // A connection's first head must be complete within this time (else the
  // 401 answer); later heads within the second (else a silent close).
  std::chrono::milliseconds first_head_limit{30000};
  std::chrono::milliseconds later_head_limit{60000};
  // Client connections open at once, and of them from one address
  // (loopback exempt: the relay replays every remote phone's requests from
  // there); one more is closed at once, unless it may take the place of a
  // connection waiting for a head (server/connection_caps.h).
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
};

class PreviewState {
 public:
  struct Options {
    // The daemon's monotonic clock (the system's when empty).
    MonotonicClock clock;
    // The daemon's own HTTP port, which the proxy never forwards to.
    std::function<std::uint16_t()> api_port;
  };
  PreviewState() : PreviewState(Options{}) {}
  explicit PreviewState(Options options);
  // Stops the preview's event loop first, ending every task that uses the
  // members below.
  ~PreviewState();
  PreviewState(const PreviewState&) = delete;
  PreviewState& operator=(const PreviewState&) = delete;

  MonoTime now() const;

  // The preview's event loop (preview/preview_runtime.h), started on first
  // use. Its tasks refer to this state without owning it.
  PreviewRuntime& runtime();

  // ---- grants ----
  // A new token with a grant valid for kPreviewGrantLifetime from now; with
  // more than kPreviewGrantPruneAbove grants held, the expired ones go first.
  // Throws when the system's random source fails.
  std::string issue_grant(std::optional<std::string> rewrite_host);
  // The token's grant while it is valid.
  std::optional<PreviewGrant> valid_grant(std::string_view token) const;
  // Stores a learned host in the token's grant while the grant is still in
  // the table (valid or not); false when it is gone.
  bool store_learned_host(std::string_view token, std::string host);
  std::size_t grant_count() const;

  // ---- TLS bridges ----
  // The bridge port when the upstream port is reached through TLS.
  std::optional<std::uint16_t> tls_bridge_port(std::uint16_t port) const;
  // Records the bridge of a port; an older bridge of the same port stops
  // accepting.
  void record_tls_bridge(std::uint16_t port, TlsBridgeEntry entry);
  // Forgets the bridge of a port (and stops its accept loop).
  void forget_tls_port(std::uint16_t port);

  // ---- listener ----
  // Holds the listener lock; the port is 0 until a listener was bound.
  class ListenerGuard {
   public:
    std::uint16_t port() const { return state_.listener_port_.load(); }

   private:
    friend class PreviewState;
    friend void publish_preview_listener(AppState& state, ListenerGuard& held, std::uint16_t port);
    explicit ListenerGuard(PreviewState& s) : state_(s), lock_(s.listener_mu_) {}
    void set_port(std::uint16_t port) { state_.listener_port_.store(port); }
    PreviewState& state_;
    std::unique_lock<std::mutex> lock_;
  };
  ListenerGuard lock_listener() { return ListenerGuard(*this); }
  // The listener's port, read under its lock.
  std::uint16_t listener_port();

  // The listener's port as last published, read without the lock (the
  // proxy never takes it).
  std::uint16_t published_listener_port() const { return listener_port_.load(); }

  // ---- target ----
  // The local port previews are forwarded to; 0 until the first token.
  std::atomic<std::uint16_t> target_port{0};
  // The daemon's own port or the preview listener's: pointed at the first,
  // the proxy would hand phone traffic to the API as a loopback peer; at the
  // second, it would loop.
  bool is_own_port(std::uint16_t port) const;

  // ---- proxy ----
  // Read when the listener starts (tests shorten the limits before that).
  PreviewProxySettings proxy_settings;
  // Client connections of the listener open now.
  std::atomic<std::size_t> open_connections{0};

  // Empties grants, bridges and ports (for tests).
  void reset();

 private:
  MonotonicClock clock_;
  std::function<std::uint16_t()> api_port_;
  mutable std::mutex tokens_mu_;
  std::unordered_map<std::string, PreviewGrant> tokens_;
  mutable std::mutex tls_mu_;
  std::unordered_map<std::uint16_t, TlsBridgeEntry> tls_ports_;
  std::mutex listener_mu_;
  // Written only under listener_mu_.
  std::atomic<std::uint16_t> listener_port_{0};
  std::once_flag runtime_once_;
  std::unique_ptr<PreviewRuntime> runtime_;
};

// The daemon's preview state, made on first use.
PreviewState& preview_state(AppState& state);

// 24 characters of the URL-safe Base64 alphabet (no padding) from 18 bytes
// of the system's random source; throws when that fails.
std::string new_preview_token();
// "Set-Cookie: pv=<token>; Path=/; HttpOnly; SameSite=Lax", then
// "; Secure" when the phone came over https, then CR LF. No expiry: the
// cookie lasts for the browser session and the grant bounds its use.
std::string preview_cookie_line(std::string_view token, bool secure);

// The listen-port setting read at start (QUARLO_PREVIEW_PORT; 0 lets the
// system choose).
std::uint16_t preview_listen_port(const AppState& state);
// The port of the running preview listener, through which the relay
// reaches it; 0 until the first listener is bound.
std::uint16_t active_preview_port(const AppState& state);
// Stores the bound listener's port in the preview state (whose listener
// lock `held` is) and as the active preview port. The only writer of both.
void publish_preview_listener(AppState& state, PreviewState::ListenerGuard& held,
                              std::uint16_t port);

}  // namespace quarlo
