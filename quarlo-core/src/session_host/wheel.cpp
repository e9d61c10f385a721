#include "session_host/wheel.h"

#include <pthread.h>

#include <optional>
#include <thread>

namespace quarlo::session_host {
namespace {

constexpr char kEsc = '\x1b';

// A match of ESC [ < b ; x ; y (M|m) against the text from `start`.
struct Report {
  enum class Fit { kComplete, kPartial, kNoFit };
  Fit fit = Fit::kNoFit;
  int b = 0, x = 0, y = 0;
  bool press = false;
  std::size_t end = 0;  // one past the final byte
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Report match_report(std::string_view t, std::size_t start) {
  Report r;
  std::size_t p = start + 1;  // after the ESC
  auto at_end = [&] { return p >= t.size(); };
  auto partial = [&] {
    r.fit = Report::Fit::kPartial;
    return r;
  };
  if (at_end()) return partial();
  if (t[p] != '[') return r;
  ++p;
  if (at_end()) return partial();
  if (t[p] != '<') return r;
  ++p;
  int* nums[3] = {&r.b, &r.x, &r.y};
  for (int i = 0; i < 3; ++i) {
    int digits = 0;
    int value = 0;
    while (!at_end() && is_digit(t[p])) {
      if (++digits > 4) return r;
      value = value * 10 + (t[p] - '0');
      ++p;
    }
    if (at_end()) return partial();
    if (digits == 0) return r;
    *nums[i] = value;
    if (i == 2) break;
    if (t[p] != ';') return r;
    ++p;
    if (at_end()) return partial();
  }
  if (t[p] != 'M' && t[p] != 'm') return r;
  r.press = t[p] == 'M';
  r.end = p + 1;
  r.fit = Report::Fit::kComplete;
  return r;
}

void adapt_wheel(const Report& r, const InputModes& m, std::string_view raw, std::string& out) {
  if (m.mouse_reporting && m.mouse_sgr) {
    out.append(raw);
    return;
  }
  if (m.mouse_reporting) {
    if (r.x >= 1 && r.x <= kLegacyMouseLimit && r.y >= 1 && r.y <= kLegacyMouseLimit) {
      out += kEsc;
      out += "[M";
      out += static_cast<char>(r.b + 32);
      out += static_cast<char>(r.x + 32);
      out += static_cast<char>(r.y + 32);
    }
    return;
  }
  if (m.alt_screen && m.alt_scroll) {
    const int dir = r.b & 3;
    if (dir > 1) return;  // left and right have no key
    out += kEsc;
    out += m.app_cursor ? 'O' : '[';
    out += dir == 0 ? 'A' : 'B';
  }
}

// Queues bytes for the program, telling the client when it is not reading.
void enqueue_or_busy(HostState& state, HostClient& client, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!enqueue_pty_input(state, bytes))
    send_client_error(client, protocol::error_code::kBusy, protocol::error_text::kNotReadingInput,
                      false);
}

}  // namespace

WheelScan scan_client_input(std::string_view text, const InputModes& modes) {
  WheelScan s;
  std::size_t i = 0;
  while (i < text.size()) {
    auto e = text.find(kEsc, i);
    if (e == std::string_view::npos) {
      s.out.append(text.substr(i));
      break;
    }
    s.out.append(text.substr(i, e - i));
    if (e + 1 == text.size()) {
      // A lone ESC is an Escape key press; after other bytes it may be the
      // start of a report cut by the frame.
      if (text.size() == 1)
        s.out += kEsc;
      else
        s.held.assign(text.substr(e));
      break;
    }
    Report r = match_report(text, e);
    if (r.fit == Report::Fit::kPartial) {
      s.held.assign(text.substr(e));
      break;
    }
    if (r.fit == Report::Fit::kNoFit) {
      s.out += kEsc;
      i = e + 1;
      continue;
    }
    std::string_view raw = text.substr(e, r.end - e);
    if (r.press && r.b >= 64 && r.b <= 95)
      adapt_wheel(r, modes, raw, s.out);
    else
      s.out.append(raw);
    i = r.end;
  }
  return s;
}

void send_client_error(HostClient& client, std::string_view code, std::string_view msg,
                       bool fatal) {
  queue_frame(client, protocol::encode_error_frame(code, msg, fatal));
}

void write_client_input(const StatePtr& state, const ClientPtr& client, std::string_view bytes,
                        const InputModes& modes) {
  std::lock_guard lk(client->tail_mu);
  auto& tail = client->tail;
  std::string text;
  if (!tail.held.empty()) {
    text = std::move(tail.held);
    tail.held.clear();
    text.append(bytes);
    bytes = text;
  }
  WheelScan scan = scan_client_input(bytes, modes);
  enqueue_or_busy(*state, *client, scan.out);
  if (scan.held.empty()) {
    tail.due.reset();
    return;
  }
  tail.held = std::move(scan.held);
  tail.due = Clock::now() + kWheelHoldBack;
  if (tail.flusher_running) return;
  try {
    std::thread([state, client] { run_wheel_flush(state, client); }).detach();
    tail.flusher_running = true;
  } catch (const std::system_error&) {
    // No thread to wait with: send the held bytes now.
    std::string held = std::move(tail.held);
    tail.held.clear();
    tail.due.reset();
    enqueue_or_busy(*state, *client, held);
  }
}

void run_wheel_flush(StatePtr state, ClientPtr client) {
  ::pthread_setname_np(::pthread_self(), "wheel-flush");
  for (;;) {
    std::unique_lock lk(client->tail_mu);
    auto& tail = client->tail;
    if (!tail.due) {
      tail.flusher_running = false;
      return;
    }
    auto due = *tail.due;
    if (Clock::now() < due) {
      lk.unlock();
      std::this_thread::sleep_until(due);
      continue;
    }
    std::string held = std::move(tail.held);
    tail.held.clear();
    tail.due.reset();
    tail.flusher_running = false;
    if (!client->closing) enqueue_or_busy(*state, *client, held);
    return;
  }
}

}  // namespace quarlo::session_host
