#include "session_host/size_control.h"

#include "pseudo_terminal.h"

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

void reelect_size_driver(HostState&, std::uint64_t) {
  // Not built yet: the election among the remaining clients arrives with
  // the size control's output-path work. Until then a departure or a pin
  // release keeps the current size.
}

}  // namespace quarlo::session_host
