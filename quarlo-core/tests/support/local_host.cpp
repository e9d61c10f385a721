#include "support/local_host.h"

#include <gtest/gtest.h>

#include "support/host_harness.h"

namespace quarlo::test {

using session_host::WriterMsg;

LocalHost::LocalHost(std::uint16_t cols, std::uint16_t rows)
    : state(std::make_shared<session_host::HostState>()) {
  state->id = "local";
  state->session_key = "0123456789ab";
  state->in.emu = std::make_unique<emu::Emulator>(cols, rows);
  state->in.size = {cols, rows};
  state->in.burst_start = state->in.last_output = session_host::Clock::now();
}

session_host::ClientPtr LocalHost::add_client(protocol::ClientRole role, protocol::ClientKind kind,
                                              std::optional<protocol::Size> size, bool snapshot,
                                              bool clipboard) {
  auto c = std::make_shared<session_host::HostClient>(
      next_id_++, make_hello(role, kind, size, snapshot, clipboard), UniqueFd());
  const auto& e = *state->in.emu;
  session_host::set_client_cursor(*c, e.history_position(), e.history_epoch());
  state->in.clients.push_back(c);
  return c;
}

std::vector<TakenFrame> LocalHost::take_frames(session_host::HostClient& client, int* wakeups) {
  std::vector<TakenFrame> out;
  while (auto m = client.channel.try_recv()) {
    if (m->kind != WriterMsg::Kind::kFrame) {
      if (wakeups) ++*wakeups;
      continue;
    }
    (m->output ? client.queued_output : client.queued_control).fetch_sub(m->frame->size());
    std::string buf = *m->frame;
    auto taken = protocol::take_frame(buf);
    if (!taken || !*taken || !buf.empty()) {
      ADD_FAILURE() << "a queued frame that is not exactly one frame";
      continue;
    }
    out.push_back(TakenFrame{std::move(**taken), m->output, m->frame});
  }
  return out;
}

void LocalHost::output(std::string_view bytes, session_host::Clock::time_point now) {
  std::string replies;
  std::vector<std::string> clips;
  session_host::take_program_output(*state, bytes, now, replies, clips);
}

}  // namespace quarlo::test
