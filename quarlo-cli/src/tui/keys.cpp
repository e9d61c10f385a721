#include "tui/keys.h"

#include <algorithm>

#include "lib/utf8.h"

namespace quarlo::cli::tui {
namespace {

// A character key typed as itself: Ctrl and Alt make other keys.
bool plain(const KeyEvent& key, char32_t c) { return key.is_char(c) && !key.ctrl() && !key.alt(); }

bool is_filtered_group(const App& app) {
  const GroupKind kind = group_at(app.focus);
  return kind == GroupKind::kAccess || kind == GroupKind::kSessions;
}

void filter_key(App& app, const KeyEvent& key) {
  switch (key.key) {
    case Key::kBackspace:
      erase_last_char(app.filter);
      break;
    case Key::kEnter:
      app.filter_editing = false;
      break;
    case Key::kEsc:
      app.filter.clear();
      app.filter_editing = false;
      break;
    default:
      (void)type_into(app.filter, key, kFilterLimit);
      break;
  }
  // The filtered rows changed.
  app_clamp_selection(app);
}

// The main screen's own keys: true when the key is one of them, with the
// action it asks for, if any, in `action`.
bool group_key(App& app, const KeyEvent& key, std::optional<ManagerAction>& action) {
  if (key.key == Key::kLeft || key.key == Key::kBackTab || plain(key, U'h')) {
    app_cycle_group(app, false);
  } else if (key.key == Key::kRight || key.key == Key::kTab || plain(key, U'l')) {
    app_cycle_group(app, true);
  } else if (key.key == Key::kUp || plain(key, U'k')) {
    if (app.selection > 0) --app.selection;
  } else if (key.key == Key::kDown || plain(key, U'j')) {
    ++app.selection;
    app_clamp_selection(app);
  } else if ((key.key == Key::kF && key.f == 5) || plain(key, U'R')) {
    action = action::Refresh{};
  } else if (plain(key, U'p')) {
    action = action::Pair{};
  } else if (plain(key, U'q')) {
    action = action::Quit{};
  } else if (key.key == Key::kEsc) {
    // The first Esc clears a filter; with none it quits.
    if (app.filter.empty()) action = action::Quit{};
    app.filter.clear();
    app_clamp_selection(app);
  } else if (plain(key, U'?')) {
    app.overlay = overlay::Help{};
  } else if (plain(key, U'/') && is_filtered_group(app)) {
    // The filter keeps its text.
    app.filter_editing = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<ManagerAction> app_handle_key(App& app, const KeyEvent& key, MonoTime now) {
  if (key.kind != KeyKind::kPress) return std::nullopt;
  // Before anything else, so it quits from any dialog and from typing.
  if (key.is_char(U'c') && key.ctrl()) return action::Quit{};
  if (app.overlay) {
    Overlay open = std::move(*app.overlay);
    app.overlay.reset();
    return app_on_key(app, std::move(open), key, now);
  }
  if (app.filter_editing) {
    filter_key(app, key);
    return std::nullopt;
  }
  std::optional<ManagerAction> action;
  if (group_key(app, key, action)) return action;
  return app_on_row_key(app, key, now);
}

// UNFINISHED: the dialogs' keys come with the dialogs. Until then the key
// legend closes on any key, as it always will, and every other overlay
// stays as it is.
std::optional<ManagerAction> app_on_key(App& app, Overlay overlay, const KeyEvent&, MonoTime) {
  if (!std::holds_alternative<overlay::Help>(overlay)) app.overlay = std::move(overlay);
  return std::nullopt;
}

// UNFINISHED: the keys of devices, sessions and menu entries come with the
// dialogs and actions they open; until then they do nothing.
std::optional<ManagerAction> app_on_row_key(App&, const KeyEvent&, MonoTime) {
  return std::nullopt;
}

bool is_typable(const KeyEvent& key) {
  if (key.key != Key::kChar || key.ctrl() || key.alt()) return false;
  const char32_t c = key.ch;
  return c >= 32 && !(c >= 127 && c <= 159) && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
}

bool type_into(std::string& text, const KeyEvent& key, std::size_t limit) {
  if (!is_typable(key) || char_count(text) >= limit) return false;
  append_utf8(text, key.ch);
  return true;
}

void erase_last_char(std::string& text) {
  // Back over continuation bytes to the character's first byte.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char b) {
    return (static_cast<unsigned char>(b) & 0xc0) != 0x80;
  }));
}

}  // namespace quarlo::cli::tui
