#include "session_host/size_control.h"

#include "foundation/home.h"
#include "lib/pseudo_terminal.h"
#include "session_host/dispatch.h"
#include "session_host/wheel.h"

namespace quarlo::session_host {

bool is_sizing_client(HostClient& client) {
  if (client.role == ClientRole::kWatcher) return false;
  std::lock_guard lk(client.size_mu);
  return client.size.has_value();
}

bool may_drive_size(HostClient& client, const std::vector<ClientPtr>& clients) {
  if (!is_sizing_client(client)) return false;
  if (client.kind != ClientKind::kDaemon) return true;
  for (const auto& other : clients) {
    if (other.get() == &client) continue;
    if (other->kind != ClientKind::kDaemon && is_sizing_client(*other)) return false;
  }
  return true;
}

void apply_host_size(HostState& state, Size size, ClientKind by) {
  auto& in = state.in;
  if (size == in.size) return;
  in.size = size;
  auto grid = in.emu->size();
  if (grid.cols != size.cols || grid.rows != size.rows) in.emu->resize(size.cols, size.rows);
  {
    std::lock_guard lk(state.master_mu);
    (void)set_pty_size(state.master.get(), size.cols, size.rows);
  }
  auto frame = share_frame(protocol::encode_record_frame(
      protocol::FrameType::kSizeChanged, protocol::SizeChanged{size.cols, size.rows, by}));
  for (const auto& c : in.clients) queue_frame(*c, frame);
}

void handle_resize_request(HostState& state, HostClient& client, protocol::FrameType type,
                           std::string_view payload) {
  namespace code = protocol::error_code;
  if (client.role == ClientRole::kWatcher) {
    send_client_error(client, code::kForbidden, protocol::error_text::kWatcherNeverSized, false);
    return;
  }
  auto size = json::decode<Size>(payload);
  if (!size) {
    send_client_error(client, code::kBadFrame, protocol::error_text::kSizeBody, false);
    return;
  }
  if (!protocol::is_applicable_size(*size)) {
    send_client_error(client, code::kInvalidSize, "", false);
    return;
  }
  auto lk = state.lock_inner();
  auto& in = state.in;
  if (in.child.ended) {
    send_client_error(client, code::kExited, protocol::error_text::kSessionEnded, false);
    return;
  }
  const auto type_byte = static_cast<std::uint8_t>(type);
  if (type == protocol::FrameType::kResizePin) in.size_mode = SizeMode{true, client.id};
  if (type == protocol::FrameType::kResize && in.size_mode.pinned &&
      in.size_mode.pinner != client.id) {
    if (check_rate_limit(client, type_byte)) {
      std::lock_guard slk(client.size_mu);
      client.size = *size;
    }
    send_client_error(client, code::kNotPinner, "", false);
    return;
  }
  client.last_input_at = unix_ms_now();
  if (check_rate_limit(client, type_byte)) {
    {
      std::lock_guard slk(client.size_mu);
      client.pending_size.reset();
      client.size = *size;
    }
    const bool pinner = in.size_mode.pinned && in.size_mode.pinner == client.id;
    if (pinner || (!in.size_mode.pinned && may_drive_size(client, in.clients)))
      apply_host_size(state, *size, client.kind);
    return;
  }
  // Over the limit: the last size waits for the flusher, without an error.
  {
    std::lock_guard slk(client.size_mu);
    client.pending_size = *size;
  }
  if (!in.resize_due) {
    in.resize_due = Clock::now() + kResizeDeferral;
    state.flusher_cv.notify_all();
  }
}

void handle_pin_release(HostState& state, HostClient& client) {
  auto lk = state.lock_inner();
  auto& in = state.in;
  if (!in.size_mode.pinned || in.size_mode.pinner != client.id) {
    send_client_error(client, protocol::error_code::kNotPinner, "", false);
    return;
  }
  in.size_mode = SizeMode{};
  {
    std::lock_guard slk(client.size_mu);
    client.pending_size.reset();
  }
  reelect_size_driver(state, client.id);
}

void reelect_size_driver(HostState& state, std::uint64_t exclude) {
  const auto& clients = state.in.clients;
  std::vector<char> sizing(clients.size());
  // The daemon's own connections count only when no person's client sizes,
  // the excluded one included: a phone that released its pin keeps the
  // daemon from taking over.
  bool person_sizes = false;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    sizing[i] = is_sizing_client(*clients[i]);
    if (sizing[i] && clients[i]->kind != ClientKind::kDaemon) person_sizes = true;
  }
  HostClient* chosen = nullptr;
  std::uint64_t latest = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    HostClient& c = *clients[i];
    if (!sizing[i] || c.id == exclude) continue;
    if (c.kind == ClientKind::kDaemon && person_sizes) continue;
    const std::uint64_t at = c.last_input_at.load();
    // Ties go to the later connection.
    if (!chosen || at >= latest) {
      chosen = &c;
      latest = at;
    }
  }
  if (!chosen) return;
  std::optional<Size> size;
  {
    std::lock_guard lk(chosen->size_mu);
    size = chosen->size;
  }
  if (size) apply_host_size(state, *size, chosen->kind);
}

void apply_pending_sizes(HostState& state) {
  auto& in = state.in;
  in.resize_due.reset();
  if (in.child.ended) return;
  std::optional<Size> pinner_size;
  ClientKind pinner_kind = ClientKind::kDaemon;
  for (const auto& c : in.clients) {
    std::lock_guard lk(c->size_mu);
    if (!c->pending_size) continue;
    c->size = *c->pending_size;
    c->pending_size.reset();
    if (in.size_mode.pinned && in.size_mode.pinner == c->id) {
      pinner_size = c->size;
      pinner_kind = c->kind;
    }
  }
  if (in.size_mode.pinned) {
    if (pinner_size) apply_host_size(state, *pinner_size, pinner_kind);
    return;
  }
  reelect_size_driver(state, 0);
}

}  // namespace quarlo::session_host
