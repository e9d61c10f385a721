#include "cloud/reach_supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/machine_hash.h"
#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/data_folder.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/fd.h"
#include "lib/cloud_http.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/thread.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/asio_blocking.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals and references instead): GCC 12 destroys some
// such temporaries twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

bool same_report(const RemoteStatusReport& a, const RemoteStatusReport& b) {
  return a.state == b.state && a.reason == b.reason && a.hostname == b.hostname && a.pid == b.pid;
}

}  // namespace

std::string bare_hostname(std::string_view host) {
  for (std::string_view scheme : {"https://", "http://"}) {
    while (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  }
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

RemoteStatusReport build_remote_report(const RemoteTarget& target, bool connected,
                                       std::uint32_t pid) {
  RemoteStatusReport r;
  r.pid = pid;
  if (const auto* off = std::get_if<TargetOff>(&target)) {
    r.state = "off";
    r.reason = off->reason;
  } else if (const auto* t = std::get_if<TargetTunnel>(&target); t && connected) {
    r.state = "on";
    r.hostname = bare_hostname(t->hostname);
  } else {
    r.state = "retrying";
  }
  return r;
}

PassPlan plan_pass(const SupervisorState& state, const RemoteTarget& resolved,
                   const RelayView& relay, const SupervisorOptions& options, std::uint32_t pid) {
  PassPlan plan{resolved};
  plan.next = state;
  bool running = relay.tunnel.has_value();
  if (running && relay.finished) {
    plan.drop_finished = true;
    if (relay.end == RelayEnd::LinkRefused) plan.next.rejected = *relay.tunnel;
    running = false;
  }
  if (const auto* t = std::get_if<TargetTunnel>(&plan.target)) {
    if (plan.next.rejected && *plan.next.rejected == *t) {
      plan.target = TargetOff{"link_invalid"};
    } else {
      plan.next.rejected.reset();
    }
  }

  bool connected = false;
  if (std::holds_alternative<TargetOff>(plan.target)) {
    plan.next.retry_delay = options.first_retry;
    plan.stop_relay = running;
    plan.wait = options.poll;
  } else if (std::holds_alternative<TargetRetry>(plan.target)) {
    plan.stop_relay = running;
    plan.wait = plan.next.retry_delay;
    plan.next.retry_delay = std::min(2 * plan.next.retry_delay, options.max_retry);
  } else {
    const auto& t = std::get<TargetTunnel>(plan.target);
    plan.next.retry_delay = options.first_retry;
    if (running && *relay.tunnel == t) {
      connected = relay.connected;
    } else {
      plan.stop_relay = running;
      plan.start = t;
    }
    plan.wait = options.poll;
  }

  auto report = build_remote_report(plan.target, connected, pid);
  if (!plan.next.last_report || !same_report(*plan.next.last_report, report)) {
    plan.store = report;
    plan.next.last_report = report;
  }
  return plan;
}

std::string remote_report_json(const RemoteStatusReport& report) {
  nlohmann::ordered_json j;
  j["state"] = report.state;
  if (report.reason) j["reason"] = *report.reason;
  if (report.hostname) j["hostname"] = *report.hostname;
  j["pid"] = report.pid;
  return j.dump();
}

void store_remote_report(const RemoteStatusReport& report) {
  if (report.state == "on") {
    log_out("remote access on: https://" + report.hostname.value_or(""));
  } else if (report.state == "retrying") {
    log_out("remote access: waiting for the cloud, retrying");
  } else {
    log_out("remote access off (" + report.reason.value_or("off") + ")");
  }
  const std::string path = remote_status_path();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ensure_data_subdir(path.substr(0, slash))) return;
  const std::string tmp = path + "." + std::to_string(report.pid) + ".tmp";
  const std::string bytes = remote_report_json(report);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), bytes.data(), bytes.size())) {
      if (fd) ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

Result<TunnelClaim> read_tunnel_claim(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Invalid JSON from tunnel claim: ") + e.what());
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  TunnelClaim c;
  auto hostname = text("hostname");
  if (!hostname) return fail("No hostname in tunnel claim response");
  auto public_url = text("publicUrl");
  if (!public_url) return fail("No publicUrl in tunnel claim response");
  auto token = text("token");
  if (!token) return fail("No token in tunnel claim response");
  c.hostname = std::move(*hostname);
  c.publicUrl = std::move(*public_url);
  c.token = std::move(*token);
  c.relayUrl = text("relayUrl");
  return c;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string claim_refused_text(long status, std::string_view body) {
  constexpr std::size_t kMaxChars = 200;
  const std::string valid = utf8_lossy(body);
  std::string shown;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < valid.size() && chars < kMaxChars) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    if (len == 2) {
      cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      shown += ' ';
    } else {
      shown.append(valid, i, len);
    }
    i += len;
    ++chars;
  }
  if (i < valid.size()) shown += "…";
  return "Tunnel claim refused (" + std::to_string(status) + " " +
         std::string(http_reason_phrase(status)) + "): " + shown;
}

// ---- the claim and the target ----

Result<std::optional<TargetTunnel>> finish_tunnel_claim(const std::string& url,
                                                        const CloudReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    clear_needs_relink();
    auto claim = read_tunnel_claim(reply.body);
    if (!claim) return fail(claim.error());
    (void)write_secret(kTunnelTokenSecret, claim->token);
    (void)write_secret(kTunnelHostnameSecret, claim->hostname);
    auto stored = load_tunnel_credentials();
    if (!stored) return std::optional<TargetTunnel>{};
    return std::optional<TargetTunnel>{TargetTunnel{url, stored->token, stored->hostname}};
  }
  if (reply.status == 401) {
    on_machine_mismatch(reply.body, "relay");
    mark_needs_relink("relay", std::nullopt);
  } else {
    note_cloud_refusal(reply.status, reply.body);
  }
  return fail(claim_refused_text(reply.status, reply.body));
}

Result<std::optional<TargetTunnel>> claim_tunnel() {
  auto link = load_cloud_link();
  if (!link) return fail("Machine is not linked to cloud");
  // No body and so no content type; the machine hash binds the tunnel to
  // this computer.
  auto answer = cloud_request({.method = CloudMethod::kPost,
                               .url = link->url + "/api/native/tunnel/claim",
                               .bearer = link->token,
                               .headers = with_machine_hash({}),
                               .timeout = std::chrono::seconds(10)});
  if (!answer) return fail("Tunnel claim request failed: " + answer.error());
  return finish_tunnel_claim(link->url, *answer);
}

RemoteTarget resolve_remote_target() {
  if (!config_remote_switch()) return TargetOff{"off"};
  auto link = load_cloud_link();
  if (!link) return TargetOff{"not_linked"};
  if (auto creds = load_tunnel_credentials()) {
    return TargetTunnel{link->url, creds->token, creds->hostname};
  }
  auto claimed = claim_tunnel();
  if (!claimed) {
    log_err("remote access: could not get a relay tunnel yet (" + claimed.error() + ")");
    return TargetRetry{};
  }
  if (!*claimed) return TargetRetry{};
  return std::move(**claimed);
}

// ---- the supervisor task ----

struct SupervisorHandle::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool finished = false;
  std::optional<TargetTunnel> rejected;
  std::function<void()> wake;  // set while the supervisor runs
  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

bool SupervisorHandle::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

bool SupervisorHandle::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->finished; });
}

void SupervisorHandle::nudge() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mu);
    wake = state_->wake;
  }
  if (wake) wake();
}

std::optional<TargetTunnel> SupervisorHandle::rejected() const {
  std::lock_guard lock(state_->mu);
  return state_->rejected;
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

struct RunningRelay {
  TargetTunnel tunnel;
  ReachSender stop;
  RelayTunnelHandle handle;
  std::shared_ptr<std::atomic<bool>> connected;
};

struct Supervisor : std::enable_shared_from_this<Supervisor> {
  Supervisor(asio::io_context& io, SupervisorInputs in, ReachReceiver stop_rx,
             std::shared_ptr<SupervisorHandle::State> shared_state)
      : loop(io), strand(asio::make_strand(io)), inputs(std::move(in)), stop(std::move(stop_rx)),
        wake(strand), shared(std::move(shared_state)) {}

  asio::io_context& loop;
  Strand strand;
  SupervisorInputs inputs;
  ReachReceiver stop;
  asio::steady_timer wake;  // cancelled by every event the supervisor waits for
  std::shared_ptr<SupervisorHandle::State> shared;
  std::optional<RunningRelay> relay;
  bool nudged = false;  // on the strand: the next wait ends at once

  void nudge_from_anywhere() {
    std::weak_ptr<Supervisor> weak = weak_from_this();
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) {
        self->nudged = true;
        self->wake.cancel();
      }
    });
  }

  void notify_from_anywhere() {
    std::weak_ptr<Supervisor> weak = weak_from_this();
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->wake.cancel();
    });
  }

  asio::awaitable<void> sleep_until(Clock::time_point until) {
    wake.expires_at(until);
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  // Signal, up to the grace for the task to end, then cancel and wait.
  asio::awaitable<void> stop_relay_tunnel(RunningRelay& r) {
    r.stop.send(true);
    std::weak_ptr<Supervisor> weak = weak_from_this();
    r.handle.on_finished([weak] {
      if (auto self = weak.lock()) self->notify_from_anywhere();
    });
    const auto until = Clock::now() + inputs.options.stop_grace;
    while (!r.handle.finished() && Clock::now() < until) co_await sleep_until(until);
    if (!r.handle.finished()) {
      r.handle.cancel();
      while (!r.handle.finished()) co_await sleep_until(Clock::time_point::max());
    }
  }

  void start_relay(const TargetTunnel& t) {
    RelayTunnelInputs in;
    if (inputs.relay_inputs) {
      in = inputs.relay_inputs(t);
    } else {
      in.url = t.url;
      in.token = t.token;
      in.port = inputs.port;
      in.hooks = default_relay_hooks();
      in.pool = inputs.pool;
    }
    if (!in.hooks.preview_port) in.hooks.preview_port = inputs.preview_port;
    in.connected = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = reach_channel();
    auto connected = in.connected;
    auto handle = spawn_relay_tunnel(std::move(in), std::move(rx), loop, inputs.tls);
    relay.emplace(RunningRelay{t, std::move(tx), std::move(handle), std::move(connected)});
  }

  asio::awaitable<void> store(const RemoteStatusReport& report) {
    auto job = [report] {
      store_remote_report(report);
      return 0;
    };
    if (inputs.pool) {
      co_await run_blocking(*inputs.pool, job);
    } else {
      job();
    }
  }

  asio::awaitable<void> run() {
    const std::uint32_t pid = inputs.pid ? inputs.pid : static_cast<std::uint32_t>(::getpid());
    SupervisorState state;
    state.retry_delay = inputs.options.first_retry;
    state.rejected = inputs.rejected;
    std::optional<std::uint64_t> stop_wait;
    for (;;) {
      if (stop.read()) {
        if (relay) co_await stop_relay_tunnel(*relay);
        relay.reset();
        const auto off = build_remote_report(TargetOff{"off"}, false, pid);
        co_await store(off);
        if (stop_wait) stop.cancel_wait(*stop_wait);
        co_return;
      }
      auto resolve = inputs.resolve ? inputs.resolve : [] { return resolve_remote_target(); };
      RemoteTarget target;
      if (inputs.pool) {
        target = co_await run_blocking(*inputs.pool, resolve);
      } else {
        target = resolve();
      }
      RelayView view;
      if (relay) {
        view.tunnel = relay->tunnel;
        view.finished = relay->handle.finished();
        view.end = relay->handle.result();
        view.connected = relay->connected->load();
      }
      const PassPlan plan = plan_pass(state, target, view, inputs.options, pid);
      if (plan.drop_finished) relay.reset();
      if (plan.stop_relay && relay) {
        co_await stop_relay_tunnel(*relay);
        relay.reset();
      }
      if (plan.start) start_relay(*plan.start);
      {
        // Before the report: a reader of "link_invalid" finds the refusal.
        std::lock_guard lock(shared->mu);
        shared->rejected = plan.next.rejected;
      }
      if (plan.store) co_await store(*plan.store);
      state = plan.next;

      const auto until = Clock::now() + plan.wait;
      if (stop_wait) stop.cancel_wait(*stop_wait);
      std::weak_ptr<Supervisor> weak = weak_from_this();
      stop_wait = stop.wait_changed([weak] {
        if (auto self = weak.lock()) self->notify_from_anywhere();
      });
      while (!nudged && !stop.changed() && Clock::now() < until) co_await sleep_until(until);
      nudged = false;
    }
  }
};

}  // namespace

SupervisorHandle remote_access_supervisor(SupervisorInputs inputs, ReachReceiver stop,
                                          asio::io_context& loop) {
  auto state = std::make_shared<SupervisorHandle::State>();
  state->rejected = inputs.rejected;
  auto sup = std::make_shared<Supervisor>(loop, std::move(inputs), std::move(stop), state);
  {
    std::weak_ptr<Supervisor> weak = sup;
    std::lock_guard lock(state->mu);
    state->wake = [weak] {
      if (auto self = weak.lock()) self->nudge_from_anywhere();
    };
  }
  asio::co_spawn(sup->strand, sup->run(), [state, sup](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log_err(std::string("remote access: the supervisor failed: ") + ex.what());
      }
    }
    state->finish();
  });
  return SupervisorHandle(state);
}

void start_remote_access(AppState& app, ReachReceiver stop, std::chrono::milliseconds poll,
                         std::uint16_t port) {
  // Lives as long as the process: the daemon exits around it.
  struct Reach {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  static Reach* reach = new Reach;
  SupervisorInputs in;
  in.options.poll = poll;
  in.port = port;
  in.pool = &app.blocking;
  in.preview_port = [&app] { return app.preview_listener_port.load(); };
  remote_access_supervisor(std::move(in), std::move(stop), reach->io);
  auto started = start_thread("reach-loop", 1u << 20, [] { reach->io.run(); });
  if (!started) {
    log_err("remote access: could not start its thread");
    return;
  }
  pthread_detach(*started);
}

}  // namespace quarlo
