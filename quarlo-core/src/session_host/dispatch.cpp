#include "session_host/dispatch.h"

#include <signal.h>

#include <thread>

#include "foundation/home.h"
#include "platform/proc_info.h"
#include "lib/pseudo_terminal.h"
#include "session_host/meta.h"
#include "session_host/size_control.h"
#include "session_host/wheel.h"

namespace quarlo::session_host {
namespace {

using protocol::FrameType;
namespace code = protocol::error_code;
namespace text = protocol::error_text;

constexpr std::chrono::milliseconds kKillPoll{20};

struct Limit {
  RateBucket bucket;
  std::uint32_t max;
  Clock::duration window;
};

std::optional<Limit> limit_for(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kResize:
    case FrameType::kResizePin:
      return Limit{RateBucket::kResize, 20, std::chrono::seconds(1)};
    case FrameType::kCapture:
      return Limit{RateBucket::kCapture, 30, std::chrono::seconds(10)};
    case FrameType::kHistory:
      return Limit{RateBucket::kHistory, 30, std::chrono::seconds(10)};
    default:
      return std::nullopt;
  }
}

void err(HostClient& c, std::string_view code_text, std::string_view msg) {
  send_client_error(c, code_text, msg, false);
}

void handle_input(const StatePtr& state, const ClientPtr& client, std::string_view bytes) {
  InputModes modes;
  {
    auto lk = state->lock_inner();
    auto& in = state->in;
    if (in.child.ended) {
      err(*client, code::kExited, text::kSessionEnded);
      return;
    }
    client->last_input_at = unix_ms_now();
    // Typing hands the terminal size to the typing client.
    if (!in.size_mode.pinned && may_drive_size(*client, in.clients)) {
      std::optional<Size> sz;
      {
        std::lock_guard slk(client->size_mu);
        sz = client->size;
      }
      if (sz) apply_host_size(*state, *sz, client->kind);
    }
    const auto& m = in.emu->modes();
    modes.mouse_reporting = m.mouse_click || m.mouse_drag || m.mouse_motion;
    modes.mouse_sgr = m.mouse_sgr;
    modes.alt_screen = m.alt_screen;
    modes.alt_scroll = m.alt_scroll;
    modes.app_cursor = m.app_cursor;
  }
  write_client_input(state, client, bytes, modes);
}

void handle_meta_set(const StatePtr& state, HostClient& client, std::string_view payload) {
  auto body = json::decode<protocol::MetaSetBody>(payload);
  if (!body) {
    err(client, code::kInvalidMeta, "");
    return;
  }
  auto value = normalize_meta_value(body->key, body->value);
  if (!value) {
    err(client, code::kInvalidMeta, body->key);
    return;
  }
  auto lk = state->lock_inner();
  auto& in = state->in;
  if (value->is_null())
    in.meta.erase(body->key);
  else
    in.meta[body->key] = std::move(*value);
  auto frame = share_frame(encode_meta_frame(in.meta));
  for (const auto& c : in.clients) queue_frame(*c, frame);
}

void handle_info(const StatePtr& state, HostClient& client) {
  protocol::InfoReply r;
  r.id = state->id;
  r.agent = state->agent;
  r.child_pid = state->child_pid;
  r.command = state->command;
  if (state->child_pid != 0) r.cwd = pid_current_dir(static_cast<pid_t>(state->child_pid));
  {
    std::lock_guard mlk(state->master_mu);
    if (auto pg = pty_foreground_pgid(state->master.get())) r.fg_pgid = *pg;
  }
  auto lk = state->lock_inner();
  auto& in = state->in;
  auto root = in.meta.find("root");
  r.root = root != in.meta.end() && root->second.is_string()
               ? root->second.get<std::string>()
               : state->cwd;
  r.size = in.size;
  r.size_mode = std::string(in.size_mode.pinned ? protocol::kSizeModePinned
                                                : protocol::kSizeModeAuto);
  r.alive = !in.child.ended;
  r.bracketed_paste = in.emu->modes().bracketed_paste;
  queue_frame(client, protocol::encode_record_frame(FrameType::kInfoReply, r));
}

void handle_capture(const StatePtr& state, HostClient& client) {
  if (!check_rate_limit(client, static_cast<std::uint8_t>(FrameType::kCapture))) {
    err(client, code::kRateLimited, "");
    return;
  }
  std::string screen;
  {
    auto lk = state->lock_inner();
    screen = state->in.emu->screen_text();
  }
  queue_frame(client, capture_reply_frame(std::move(screen)));
}

void handle_clients(const StatePtr& state, HostClient& client) {
  std::vector<protocol::ClientEntry> entries;
  auto lk = state->lock_inner();
  for (const auto& c : state->in.clients) {
    entries.push_back({c->kind, c->role, c->pid, c->last_input_at.load() / 1000,
                       is_sizing_client(*c)});
  }
  queue_frame(client, protocol::encode_frame(FrameType::kClientList, json::encode(entries)));
}

void handle_history(const StatePtr& state, HostClient& client, std::string_view payload) {
  if (!check_rate_limit(client, static_cast<std::uint8_t>(FrameType::kHistory))) {
    err(client, code::kRateLimited, "");
    return;
  }
  auto req = json::decode<protocol::History>(payload);
  if (!req) {
    err(client, code::kBadFrame, text::kHistoryBody);
    return;
  }
  emu::HistoryPage page;
  {
    auto lk = state->lock_inner();
    page = state->in.emu->read_history(req->from_line, req->count);
  }
  // Keep whole lines from the first while the reply stays within budget.
  std::size_t used = 128;
  std::size_t keep = 0;
  for (; keep < page.lines.size(); ++keep) {
    used += json::dump(json::Json(page.lines[keep])).size() + 1;
    if (used > kReplyBudget) break;
  }
  page.lines.resize(keep);
  protocol::HistoryReply reply{req->from_line, page.total, std::move(page.lines)};
  queue_frame(client, protocol::encode_record_frame(FrameType::kHistoryReply, reply));
}

void handle_kill(const StatePtr& state, std::string_view payload) {
  const auto grace = std::chrono::milliseconds(protocol::kill_grace_ms(payload));
  {
    auto lk = state->lock_inner();
    if (state->in.child.ended) return;
  }
  // Only the first kill of a host signals.
  if (state->kill_flag.exchange(true)) return;
  const auto pid = static_cast<pid_t>(state->child_pid);
  if (pid < 2) return;
  (void)signal_process_group(pid, SIGHUP);
  try {
    std::thread([state, pid, grace] {
      const auto deadline = Clock::now() + grace;
      for (;;) {
        std::this_thread::sleep_for(std::min<Clock::duration>(kKillPoll, deadline - Clock::now()));
        {
          auto lk = state->lock_inner();
          if (state->in.child.ended) return;
          if (Clock::now() < deadline) continue;
          // Still running at the end of the grace: no more asking.
          (void)signal_process_group(pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // The hang-up stays the only signal.
  }
}

}  // namespace

bool check_rate_limit(HostClient& client, std::uint8_t type, Clock::time_point now) {
  auto limit = limit_for(type);
  if (!limit) return true;
  std::lock_guard lk(client.rate_mu);
  auto& table = client.rate;
  // Every check drops whatever is older than its own window, whichever
  // bucket it belongs to.
  std::erase_if(table, [&](const RateEntry& e) { return now - e.start >= limit->window; });
  RateEntry* entry = nullptr;
  for (auto& e : table)
    if (e.bucket == limit->bucket) entry = &e;
  if (!entry) entry = &table.emplace_back(RateEntry{limit->bucket, 0, now});
  if (now - entry->start < limit->window) {
    ++entry->count;
  } else {
    entry->start = now;
    entry->count = 1;
  }
  return entry->count <= limit->max;
}

std::string capture_reply_frame(std::string screen) {
  for (;;) {
    std::string payload = json::encode(protocol::CaptureReply{screen});
    if (protocol::kFrameHeaderLen + 1 + payload.size() <= kReplyBudget)
      return protocol::encode_frame(FrameType::kCaptureReply, payload);
    auto lf = screen.find('\n', screen.size() / 4);
    if (lf == std::string::npos) return std::string(protocol::too_large_error_frame());
    screen.erase(0, lf + 1);
  }
}

DispatchResult dispatch_client_frame(const StatePtr& state, const ClientPtr& client,
                                     const protocol::HostFrame& frame) {
  const auto type = frame.type;
  if (client->role == ClientRole::kWatcher) {
    switch (type) {
      case FrameType::kInput:
        err(*client, code::kForbidden, text::kWatcherCannotType);
        return DispatchResult::kContinue;
      case FrameType::kResize:
      case FrameType::kResizePin:
        err(*client, code::kForbidden, text::kWatcherNeverSized);
        return DispatchResult::kContinue;
      case FrameType::kKill:
        err(*client, code::kForbidden, text::kWatcherCannotKill);
        return DispatchResult::kContinue;
      default:
        break;
    }
  }
  switch (type) {
    case FrameType::kHello:
      err(*client, code::kBadFrame, text::kHelloAlreadySaid);
      break;
    case FrameType::kInput:
      handle_input(state, client, frame.payload);
      break;
    case FrameType::kResize:
    case FrameType::kResizePin:
      handle_resize_request(*state, *client, type, frame.payload);
      break;
    case FrameType::kReleasePin:
      handle_pin_release(*state, *client);
      break;
    case FrameType::kMetaSet:
      handle_meta_set(state, *client, frame.payload);
      break;
    case FrameType::kInfo:
      handle_info(state, *client);
      break;
    case FrameType::kCapture:
      handle_capture(state, *client);
      break;
    case FrameType::kClients:
      handle_clients(state, *client);
      break;
    case FrameType::kKill:
      handle_kill(state, frame.payload);
      break;
    case FrameType::kPing:
      queue_frame(*client, protocol::encode_counter_frame(FrameType::kPong,
                                                          protocol::ping_n(frame.payload)));
      break;
    case FrameType::kBye:
      return DispatchResult::kStop;
    case FrameType::kHistory:
      handle_history(state, *client, frame.payload);
      break;
    default:
      err(*client, code::kBadFrame, text::kUnknownFrameType);
      break;
  }
  return DispatchResult::kContinue;
}

}  // namespace quarlo::session_host
