#include "live/replay_filter.h"

#include <array>
#include <cstdint>
#include <vector>

#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool in_range(char c, unsigned lo, unsigned hi) {
  auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// Length of the cut-off tail of a query at the very start of the text, or 0.
std::size_t cut_query_tail(std::string_view t) {
  if (t.empty() || t[0] == kEsc) return 0;
  // Parameter bytes, intermediates, then the final of a status or attribute request.
  std::size_t i = 0;
  while (i < t.size() && in_range(t[i], 0x30, 0x3F)) ++i;
  if (i > 0) {
    std::size_t j = i;
    while (j < t.size() && in_range(t[j], 0x20, 0x2F)) ++j;
    if (j < t.size() && (t[j] == 'n' || t[j] == 'c')) return j + 1;
  }
  // Digits and semicolons, "?", then the terminator of a colour query.
  i = 0;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == ';')) ++i;
  if (i < t.size() && t[i] == '?') {
    if (i + 1 < t.size() && t[i + 1] == kBel) return i + 2;
    if (i + 2 < t.size() && t[i + 1] == kEsc && t[i + 2] == '\\') return i + 3;
  }
  return 0;
}

struct StringEnd {
  bool finished = false;
  std::size_t body_end = 0;  // where the body stops
  std::size_t next = 0;      // just after the terminator
};

// A string sequence whose body starts at `from`: it ends at the first BEL
// (included), at ESC "\" (included), or just before any other ESC.
StringEnd find_string_end(std::string_view t, std::size_t from) {
  for (std::size_t i = from; i < t.size(); ++i) {
    if (t[i] == kBel) return {true, i, i + 1};
    if (t[i] == kEsc) {
      if (i + 1 >= t.size()) return {};
      if (t[i + 1] == '\\') return {true, i, i + 2};
      return {true, i, i};
    }
  }
  return {};
}

bool is_colour_or_font_query(std::string_view body) {
  static constexpr std::array<std::string_view, 13> kQueryable = {
      "4", "5", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "50"};
  auto first_end = body.find(';');
  if (first_end == std::string_view::npos) return false;
  std::string_view first = body.substr(0, first_end);
  std::string_view last = body.substr(body.rfind(';') + 1);
  if (last != "?") return false;
  for (auto q : kQueryable)
    if (first == q) return true;
  return false;
}

// Bytes of the UTF-8 character starting with `lead` (1 for anything else).
std::size_t utf8_length(char lead) {
  auto c = static_cast<unsigned char>(lead);
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

void add_mode(std::string& out, unsigned mode, char action) {
  out += "\x1b[?";
  out += std::to_string(mode);
  out.push_back(action);
}

}  // namespace

std::string mode_restore_prefix(const TerminalModeTracker& modes) {
  std::vector<unsigned> resets, sets;
  auto flag = [&](bool on, unsigned mode) { (on ? sets : resets).push_back(mode); };
  flag(modes.cursor_keys, 1);
  for (unsigned m : {9u, 1000u, 1002u, 1003u}) flag(modes.mouse_mode == m, m);
  flag(modes.sgr_mouse, 1006);
  flag(modes.alt_scroll, 1007);
  if (modes.alt_screen)
    sets.push_back(*modes.alt_screen);
  else
    resets.push_back(1049);
  flag(modes.bracketed_paste, 2004);
  std::string out;
  for (unsigned m : resets) add_mode(out, m, 'l');
  for (unsigned m : sets) add_mode(out, m, 'h');
  return out;
}

std::string filter_replay_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = cut_query_tail(t);
  while (i < t.size()) {
    auto esc = t.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, esc - i));
    if (esc + 1 >= t.size()) break;  // a lone ESC at the end
    char kind = t[esc + 1];
    if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      auto end = find_string_end(t, esc + 2);
      if (!end.finished) break;
      out.append(t.substr(esc, end.next - esc));
      i = end.next;
    } else if (kind == '[') {
      std::size_t j = esc + 2;
      while (j < t.size() && in_range(t[j], 0x30, 0x3F)) ++j;
      while (j < t.size() && in_range(t[j], 0x20, 0x2F)) ++j;
      if (j >= t.size() || !in_range(t[j], 0x40, 0x7E)) break;
      if (t[j] != 'c' && t[j] != 'n') out.append(t.substr(esc, j + 1 - esc));
      i = j + 1;
    } else if (kind == ']') {
      auto end = find_string_end(t, esc + 2);
      if (!end.finished) break;
      if (!is_colour_or_font_query(t.substr(esc + 2, end.body_end - esc - 2)))
        out.append(t.substr(esc, end.next - esc));
      i = end.next;
    } else {
      std::size_t n = std::min(utf8_length(kind), t.size() - esc - 1);
      out.append(t.substr(esc, 1 + n));
      i = esc + 1 + n;
    }
  }
  return out;
}

std::optional<std::string> replay_filter(std::string_view backlog, bool truncated,
                                         const TerminalModeTracker& modes) {
  if (backlog.empty()) return std::nullopt;
  std::string text = utf8_lossy(backlog);
  if (text.empty()) return std::nullopt;
  std::string filtered = filter_replay_text(text);
  if (filtered.empty()) return std::nullopt;
  if (!truncated) return filtered;
  return mode_restore_prefix(modes) + filtered;
}

}  // namespace quarlo
