// The web preview's look at a session: the ports its recent output and its
// screen mention, with its folders and the process it started.
#include <limits.h>
#include <stdlib.h>

#include "attention/text_clean.h"
#include "lib/regex.h"
#include "lib/utf8.h"
#include "live/hub.h"

namespace quarlo {

namespace {

const Regex& url_port_pattern() {
  static const Regex* re = new Regex(
      "(?i)(?:https?://[^\\s/:\\]\\[]+|https?://\\[[0-9a-f:]+\\]|\\blocalhost|"
      "\\b127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}|\\b0\\.0\\.0\\.0|\\[::1?\\]):(\\d{2,5})\\b");
  return *re;
}

const Regex& port_word_pattern() {
  static const Regex* re = new Regex("(?i)\\bport[\\s:=]+(\\d{2,5})\\b");
  return *re;
}

}  // namespace

std::set<std::uint16_t> printed_ports(std::string_view text) {
  const std::string clean = strip_ansi(text);
  std::set<std::uint16_t> out;
  for (const Regex* re : {&url_port_pattern(), &port_word_pattern()}) {
    re->for_each_match(clean, [&](const Regex::Groups& groups) {
      if (groups.size() < 2 || !groups[1]) return;
      std::uint32_t n = 0;
      for (char c : *groups[1]) n = n * 10 + static_cast<std::uint32_t>(c - '0');
      if (n >= 1 && n <= 65535) out.insert(static_cast<std::uint16_t>(n));
    });
  }
  return out;
}

std::optional<SessionPortScan> scan_session_ports(std::string_view id, const HubPtr& hub,
                                                  const SessionScanSources& sources) {
  auto alive = sources.alive ? sources.alive(id) : Result<bool, SessionEngineError>(false);
  if (!alive || !*alive) return std::nullopt;
  std::string text;
  if (hub) {
    std::string raw;
    {
      std::lock_guard lock(hub->backlog->mu);
      raw = backlog_to_vec(*hub->backlog);
    }
    text = utf8_lossy(raw);
  }
  if (sources.screen_text) {
    if (auto screen = sources.screen_text(id)) {
      text += "\n";
      text += *screen;
    }
  }
  SessionPortScan scan;
  if (auto roots = sources.roots ? sources.roots(id) : std::nullopt) {
    scan.folders = *roots;
    for (const auto& root : *roots) {
      // A folder given through a link still matches processes working in it.
      char resolved[PATH_MAX];
      if (::realpath(root.c_str(), resolved)) scan.folders.emplace_back(resolved);
    }
  }
  if (sources.child_pid) scan.child_pid = sources.child_pid(id);
  scan.printed = printed_ports(text);
  return scan;
}

}  // namespace quarlo
