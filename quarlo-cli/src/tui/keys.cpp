#include "tui/keys.h"

#include <algorithm>

#include "app/cli_text.h"
#include "app/device_words.h"
#include "commands/device_commands.h"
#include "commands/session_commands.h"
#include "foundation/roots.h"
#include "lib/utf8.h"
#include "tui/actions.h"
#include "tui/dialogs.h"
#include "tui/menu_items.h"

namespace quarlo::cli::tui {
namespace {

using Result = std::optional<ManagerAction>;

// The permissions dialog's rows after the seven permissions.
constexpr std::size_t kAgentsRow = 8;
constexpr std::size_t kSessionsRow = 9;
constexpr std::size_t kFoldersRow = 10;
constexpr std::size_t kReconnectRow = 11;
constexpr std::size_t kBlockRow = 12;
constexpr std::size_t kRemoveRow = 13;

constexpr std::size_t kPageLines = 10;

// Text limits, in characters.
constexpr std::size_t kNameLimit = 64;
constexpr std::size_t kFolderListLimit = 8192;
constexpr std::size_t kArgumentLimit = 2000;
constexpr std::size_t kFolderLimit = 1024;

constexpr std::string_view kNewSessionPrompt = "New session — name (empty = a generated one)";
constexpr std::string_view kAddFolderPrompt = "Add a folder (full path, or ~/…)";
constexpr std::string_view kSearchPrompt = "Search (empty = no search)";
constexpr std::string_view kNeedsFullAccess =
    "Only full access can do this — change the access level first.";
constexpr std::string_view kNoAgentChosen = "Choose at least one agent, or all of them.";

// A character key typed as itself: Ctrl and Alt make other keys.
bool plain(const KeyEvent& key, char32_t c) { return key.is_char(c) && !key.ctrl() && !key.alt(); }
bool is(const KeyEvent& key, Key code) { return key.key == code; }
bool up(const KeyEvent& key) { return is(key, Key::kUp) || plain(key, U'k'); }
bool down(const KeyEvent& key) { return is(key, Key::kDown) || plain(key, U'j'); }
bool esc_or_q(const KeyEvent& key) { return is(key, Key::kEsc) || plain(key, U'q'); }
bool toggle(const KeyEvent& key) { return plain(key, U' ') || plain(key, U'x'); }

// A row index moved by Up or Down within 0..last; false for other keys.
bool move_row(const KeyEvent& key, std::size_t& row, std::size_t last) {
  if (up(key)) {
    if (row > 0) --row;
  } else if (down(key)) {
    row = std::min(row + 1, last);
  } else {
    return false;
  }
  return true;
}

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
bool group_key(App& app, const KeyEvent& key, Result& action) {
  if (is(key, Key::kLeft) || is(key, Key::kBackTab) || plain(key, U'h')) {
    app_cycle_group(app, false);
  } else if (is(key, Key::kRight) || is(key, Key::kTab) || plain(key, U'l')) {
    app_cycle_group(app, true);
  } else if (up(key)) {
    if (app.selection > 0) --app.selection;
  } else if (down(key)) {
    ++app.selection;
    app_clamp_selection(app);
  } else if ((is(key, Key::kF) && key.f == 5) || plain(key, U'R')) {
    action = action::Refresh{};
  } else if (plain(key, U'p')) {
    action = action::Pair{};
  } else if (plain(key, U'q')) {
    action = action::Quit{};
  } else if (is(key, Key::kEsc)) {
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

// ---- rows ---------------------------------------------------------------------------

std::uint8_t access_level_index(std::string_view role) {
  for (std::size_t i = 0; i < kAccessLevels.size(); ++i)
    if (kAccessLevels[i].name == role) return static_cast<std::uint8_t>(i);
  // Anything else counts as the narrowest.
  return static_cast<std::uint8_t>(kAccessLevels.size() - 1);
}

overlay::TextInput text_input(InputPurpose purpose, std::string prompt, std::string text = {}) {
  return overlay::TextInput{std::move(purpose), std::move(prompt), std::move(text)};
}

// The keys of one device: the selected row's, or those the permissions
// dialog hands on for its own device.
Result device_key(App& app, const DeviceView& d, const KeyEvent& key) {
  const std::string name = device_name(d);
  if (is(key, Key::kEnter) || plain(key, U'e')) {
    app.overlay = overlay::Permissions{d.id, 0};
  } else if (is(key, Key::kDelete) || plain(key, U'd')) {
    app.overlay = overlay::Confirm{
        "Remove " + name + "? It is disconnected and needs a new pairing to come back.",
        action::RemoveDevice{d.id}};
  } else if (plain(key, U'b')) {
    if (d.revoked) return action::SetBlocked{d.id, false};
    app.overlay = overlay::Confirm{"Block " + name + "? It is disconnected until you unblock it.",
                                   action::SetBlocked{d.id, true}};
  } else if (plain(key, U'c')) {
    return action::Reconnect{d.id};
  } else if (plain(key, U'o')) {
    app.overlay = overlay::AccessLevel{d.id, access_level_index(d.role), false};
  } else if (plain(key, U'r')) {
    app.overlay = text_input(purpose::RenameDevice{d.id}, "Rename " + name, d.label);
  }
  return std::nullopt;
}

Result access_row_key(App& app, const KeyEvent& key) {
  // Lockouts are not rows: clearing them needs no selection.
  if (plain(key, U'u') && !app.snapshot.lockouts.empty()) return action::ClearLockouts{};
  const auto rows = device_rows(app);
  if (app.selection >= rows.size()) return std::nullopt;
  return device_key(app, *rows[app.selection], key);
}

Result sessions_row_key(App& app, const KeyEvent& key) {
  if (plain(key, U'n')) {
    app.overlay = text_input(purpose::NewSessionName{}, std::string(kNewSessionPrompt));
    return std::nullopt;
  }
  const auto s = selected_session(app);
  if (!s) return std::nullopt;
  const std::string name = session_display_name(*s);
  if (is(key, Key::kEnter) || plain(key, U'a')) return action::OpenSession{s->id};
  if (is(key, Key::kDelete) || plain(key, U'd')) {
    app.overlay = overlay::Confirm{"End “" + name + "”? Whatever runs in it stops, on every device.",
                                   action::EndSession{s->id}};
  } else if (plain(key, U'r')) {
    app.overlay = text_input(purpose::RenameSession{s->id}, "Rename “" + name + "”",
                             s->name.value_or(""));
  }
  return std::nullopt;
}

Result menu_row_key(App& app, const KeyEvent& key) {
  const auto items = group_items(app);
  if (app.selection >= items.size()) return std::nullopt;
  const MenuItem& item = items[app.selection];
  if (is(key, Key::kEnter)) return activate_item(app, item);
  if (key.key != Key::kChar || key.ctrl() || key.alt()) return std::nullopt;
  for (const auto& sub : item.key_actions)
    if (sub.key == key.ch) return activate_item(app, sub.item);
  return std::nullopt;
}

// ---- text input ---------------------------------------------------------------------

// The pieces between commas, trimmed, without the empty ones.
std::vector<std::string> folder_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const auto piece = trim_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The devices a new session must be opened up to: those not blocked that
// may only open the sessions on their list.
std::vector<ListOption> limited_devices(const App& app) {
  std::vector<ListOption> out;
  for (const auto& d : app.snapshot.devices)
    if (!d.revoked && d.allowedSessions) out.push_back({d.id, device_name(d)});
  return out;
}

ViewerSpec with_search(ViewerSpec shown, std::string text) {
  if (auto* logs = std::get_if<viewer::Logs>(&shown)) logs->grep = std::move(text);
  else std::get<viewer::Audit>(shown).search = std::move(text);
  return shown;
}

std::string viewer_search(const ViewerSpec& shown) {
  if (const auto* logs = std::get_if<viewer::Logs>(&shown)) return logs->grep;
  return std::get<viewer::Audit>(shown).search;
}

// Enter in a text input. The input stays as it was when its text is
// refused.
Result submit(App& app, overlay::TextInput in, MonoTime now) {
  std::string text(trim_space(in.text));
  auto& p = in.purpose;
  if (std::holds_alternative<purpose::NewSessionName>(p)) {
    app.overlay = text_input(purpose::SessionFolders{std::move(text)},
                             "Folders, separated by commas (up to " +
                                 std::to_string(kMaxSessionFolders) + "; empty = this folder)");
    return std::nullopt;
  }
  if (auto* folders = std::get_if<purpose::SessionFolders>(&p)) {
    auto list = folder_list(text);
    if (list.size() > kMaxSessionFolders) {
      set_status(app,
                 "A session can have at most " + std::to_string(kMaxSessionFolders) + " folders.",
                 false, now);
      app.overlay = std::move(in);
      return std::nullopt;
    }
    std::optional<std::string> name;
    if (!folders->name.empty()) name = folders->name;
    auto options = limited_devices(app);
    if (options.empty()) return action::NewSession{std::move(name), std::move(list), {}};
    std::vector<bool> checked(options.size(), false);
    app.overlay = overlay::NewSessionDevices{folders->name, std::move(list), std::move(options),
                                             std::move(checked), 0};
    return std::nullopt;
  }
  if (auto* search = std::get_if<purpose::ViewerSearch>(&p)) {
    // Only ever opened for a log with a viewer.
    if (!search->log.viewer) return std::nullopt;
    return action::OpenViewer{with_search(*search->log.viewer, std::move(text))};
  }
  const auto* argument = std::get_if<purpose::ItemArgument>(&p);
  if (text.empty() && !(argument && takes_empty_argument(argument->item))) {
    app.overlay = std::move(in);
    return std::nullopt;
  }
  if (argument) {
    auto args = argument->item.args;
    args.push_back(std::move(text));
    return action::RunChild{argument->item.label, std::move(args)};
  }
  if (const auto* s = std::get_if<purpose::RenameSession>(&p))
    return action::RenameSession{s->session_id, std::move(text)};
  if (const auto* d = std::get_if<purpose::RenameDevice>(&p))
    return action::RenameDevice{d->device_id, std::move(text)};
  const auto& add = std::get<purpose::AddFolder>(p);
  app.overlay = overlay::Folders{add.device_id, 0};
  return action::AddFolder{add.device_id, std::move(text)};
}

Result text_input_key(App& app, overlay::TextInput in, const KeyEvent& key, MonoTime now) {
  if (is(key, Key::kEnter)) return submit(app, std::move(in), now);
  if (is(key, Key::kEsc)) {
    // A search goes back to its log; everything else is left, a new
    // session's steps and a folder's list included.
    if (auto* search = std::get_if<purpose::ViewerSearch>(&in.purpose))
      app.overlay = std::move(search->log);
    return std::nullopt;
  }
  if (is(key, Key::kBackspace)) erase_last_char(in.text);
  else (void)type_into(in.text, key, input_limit(in.purpose));
  app.overlay = std::move(in);
  return std::nullopt;
}

// ---- device dialogs -----------------------------------------------------------------

Result confirm_key(App& app, overlay::Confirm c, const KeyEvent& key) {
  if (is(key, Key::kEnter) || plain(key, U'y')) {
    // Only the folder list asks about permissions, and it comes back.
    if (const auto* set = std::get_if<action::SetPermissions>(&c.on_yes))
      app.overlay = overlay::Folders{set->device_id, 0};
    return std::move(c.on_yes);
  }
  if (!plain(key, U'n') && !is(key, Key::kEsc)) app.overlay = std::move(c);
  return std::nullopt;
}

Result access_level_key(App& app, overlay::AccessLevel a, const KeyEvent& key) {
  const std::size_t last = kAccessLevels.size() - 1;
  std::size_t choice = a.choice;
  if (move_row(key, choice, last)) {
    a.choice = static_cast<std::uint8_t>(choice);
    app.overlay = std::move(a);
    return std::nullopt;
  }
  const bool enter = is(key, Key::kEnter);
  if (!enter && !is(key, Key::kEsc)) {
    app.overlay = std::move(a);
    return std::nullopt;
  }
  if (a.back_to_permissions) app.overlay = overlay::Permissions{a.device_id, 0};
  if (!enter) return std::nullopt;
  return action::SetAccessLevel{a.device_id,
                                std::string(kAccessLevels[std::min<std::size_t>(a.choice, last)].name)};
}

// The sessions a device may open: the live ones, then those on its list
// that do not run; all of them while it has no list.
overlay::AllowList sessions_allow_list(const App& app, const DeviceView& d) {
  overlay::AllowList list;
  list.device_id = d.id;
  for (const auto& s : app.snapshot.sessions) list.options.push_back({s.id, session_display_name(s)});
  if (d.allowedSessions) {
    for (const auto& id : *d.allowedSessions)
      if (std::none_of(list.options.begin(), list.options.end(),
                       [&](const ListOption& o) { return o.id == id; }))
        list.options.push_back({id, id + " (not running)"});
  }
  for (const auto& o : list.options)
    list.checked.push_back(d.allowedSessions &&
                           std::find(d.allowedSessions->begin(), d.allowedSessions->end(), o.id) !=
                               d.allowedSessions->end());
  list.all = !d.allowedSessions;
  return list;
}

// A permission row: off always; on only when the access level includes it.
Result permission_row(App& app, const DeviceView& d, std::size_t row, MonoTime now) {
  const std::string_view key = kPermissionWords[row - 1].key;
  const bool granted = has_permission(d, key);
  if (!granted && !role_text_grants(d.role, key)) {
    set_status(app, std::string(kNeedsFullAccess), false, now);
    return std::nullopt;
  }
  return action::SetPermissions{d.id, PermissionChanges{std::string(key), !granted}};
}

Result permissions_row(App& app, overlay::Permissions p, const DeviceView& d, MonoTime now) {
  const std::size_t row = p.row;
  if (row == 0) {
    app.overlay = overlay::AccessLevel{d.id, access_level_index(d.role), true};
    return std::nullopt;
  }
  if (row <= kPermissionWords.size()) {
    app.overlay = std::move(p);
    return permission_row(app, d, row, now);
  }
  switch (row) {
    case kAgentsRow:
      app.overlay = std::move(p);
      return action::LoadAgents{d.id};
    case kSessionsRow:
      app.overlay = sessions_allow_list(app, d);
      return std::nullopt;
    case kFoldersRow:
      app.overlay = overlay::Folders{d.id, 0};
      return std::nullopt;
    case kReconnectRow:
      return action::Reconnect{d.id};
    default:
      break;
  }
  // Block and remove act as their keys on the device's row. Where the filter
  // hides that row the selection stays, and the key still acts on this
  // device, never on whichever row is selected.
  const auto rows = device_rows(app);
  const auto at = std::find_if(rows.begin(), rows.end(),
                               [&](const DeviceView* r) { return r->id == d.id; });
  if (at != rows.end()) app.selection = static_cast<std::size_t>(at - rows.begin());
  const KeyEvent as{.ch = row == kBlockRow ? U'b' : U'd'};
  return device_key(app, d, as);
}

Result permissions_key(App& app, overlay::Permissions p, const DeviceView& d, const KeyEvent& key,
                       MonoTime now) {
  if (esc_or_q(key)) return std::nullopt;
  if (is(key, Key::kEnter) || toggle(key)) return permissions_row(app, std::move(p), d, now);
  (void)move_row(key, p.row, kPermissionsLastRow);
  app.overlay = std::move(p);
  return std::nullopt;
}

overlay::Confirm remove_folder(const DeviceView& d, const std::vector<std::string>& folders,
                               std::size_t row) {
  const std::string& chosen = folders[std::min(row, folders.size() - 1)];
  std::vector<std::string> rest;
  for (const auto& f : folders)
    if (f != chosen) rest.push_back(f);
  std::string question =
      rest.empty() ? "Remove " + chosen +
                         "? It was the last one, so this device may then browse files in any "
                         "folder this computer allows."
                   : "Remove " + chosen + " from this device's folders?";
  // The last one goes as an empty list, not null: the list itself stays.
  return overlay::Confirm{std::move(question),
                          action::SetPermissions{d.id, {"allowedRoots", std::move(rest)}}};
}

Result folders_key(App& app, overlay::Folders f, const DeviceView& d, const KeyEvent& key) {
  static const std::vector<std::string> kNone;
  const auto& folders = d.allowedRoots ? *d.allowedRoots : kNone;
  if (esc_or_q(key)) {
    app.overlay = overlay::Permissions{d.id, kFoldersRow};
  } else if ((is(key, Key::kDelete) || plain(key, U'd')) && !folders.empty()) {
    app.overlay = remove_folder(d, folders, f.row);
  } else if (plain(key, U'a') || plain(key, U'n')) {
    app.overlay = text_input(purpose::AddFolder{d.id}, std::string(kAddFolderPrompt));
  } else if (plain(key, U'x') && !folders.empty()) {
    app.overlay = overlay::Confirm{
        "Remove this device's folder limit? It may then browse files in any folder this "
        "computer allows.",
        action::SetPermissions{d.id, {"allowedRoots", PermissionChanges::List()}}};
  } else {
    (void)move_row(key, f.row, folders.empty() ? 0 : folders.size() - 1);
    app.overlay = std::move(f);
  }
  return std::nullopt;
}

// Enter in an allow-list: null for no limit, else the ticked ids; an agent
// list may not be empty.
Result save_allow_list(App& app, overlay::AllowList a, MonoTime now) {
  PermissionChanges changes{a.for_agents ? "allowedAgents" : "allowedSessions",
                            PermissionChanges::List()};
  if (!a.all) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < a.options.size(); ++i)
      if (i < a.checked.size() && a.checked[i]) ids.push_back(a.options[i].id);
    if (a.for_agents && ids.empty() && !a.options.empty()) {
      set_status(app, std::string(kNoAgentChosen), false, now);
      app.overlay = std::move(a);
      return std::nullopt;
    }
    // Every agent ticked is no limit: agents added later come too.
    if (!a.for_agents || ids.size() < a.options.size()) changes.value = std::move(ids);
  }
  app.overlay = overlay::Permissions{a.device_id, a.for_agents ? kAgentsRow : kSessionsRow};
  return action::SetPermissions{a.device_id, std::move(changes)};
}

Result allow_list_key(App& app, overlay::AllowList a, const KeyEvent& key, MonoTime now) {
  if (is(key, Key::kEnter)) return save_allow_list(app, std::move(a), now);
  if (is(key, Key::kEsc)) {
    app.overlay = overlay::Permissions{a.device_id, a.for_agents ? kAgentsRow : kSessionsRow};
    return std::nullopt;
  }
  a.checked.resize(a.options.size(), false);
  if (toggle(key)) {
    if (a.row == 0) {
      a.all = !a.all;
    } else if (a.row <= a.options.size()) {
      a.checked[a.row - 1] = !a.checked[a.row - 1];
      a.all = false;
    }
  } else {
    (void)move_row(key, a.row, a.options.size());
  }
  app.overlay = std::move(a);
  return std::nullopt;
}

Result new_session_devices_key(App& app, overlay::NewSessionDevices n, const KeyEvent& key) {
  if (is(key, Key::kEsc)) return std::nullopt;
  n.checked.resize(n.options.size(), false);
  if (is(key, Key::kEnter)) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n.options.size(); ++i)
      if (n.checked[i]) ids.push_back(n.options[i].id);
    std::optional<std::string> name;
    if (!n.name.empty()) name = std::move(n.name);
    return action::NewSession{std::move(name), std::move(n.folders), std::move(ids)};
  }
  if (toggle(key)) {
    if (n.row < n.checked.size()) n.checked[n.row] = !n.checked[n.row];
  } else {
    (void)move_row(key, n.row, n.options.empty() ? 0 : n.options.size() - 1);
  }
  app.overlay = std::move(n);
  return std::nullopt;
}

Result pair_panel_key(App& app, overlay::PairPanel p, const KeyEvent& key) {
  if (plain(key, U'p')) {
    // The action opens a fresh panel.
    if (p.reconnect_id) return action::Reconnect{*p.reconnect_id};
    return action::Pair{};
  }
  if (!is(key, Key::kEnter) && !esc_or_q(key)) app.overlay = std::move(p);
  return std::nullopt;
}

// ---- log and filter lists -----------------------------------------------------------

// The filter a key asks to choose for this viewer, if any.
std::optional<ViewerFilter> filter_key_for(const ViewerSpec& shown, const KeyEvent& key) {
  if (std::holds_alternative<viewer::Logs>(shown)) {
    if (plain(key, U'l')) return ViewerFilter::kLevel;
  } else if (plain(key, U'a')) {
    return ViewerFilter::kAction;
  } else if (plain(key, U's')) {
    return ViewerFilter::kSession;
  }
  return std::nullopt;
}

Result output_log_key(App& app, overlay::OutputLog log, const KeyEvent& key) {
  Result action;
  if (up(key)) {
    output_log_scroll(log, true, 1);
  } else if (down(key)) {
    output_log_scroll(log, false, 1);
  } else if (is(key, Key::kPageUp)) {
    output_log_scroll(log, true, kPageLines);
  } else if (is(key, Key::kPageDown)) {
    output_log_scroll(log, false, kPageLines);
  } else if (is(key, Key::kHome) || plain(key, U'g')) {
    output_log_scroll(log, true, output_log_content_lines(log));
  } else if (is(key, Key::kEnd) || plain(key, U'G')) {
    log.scroll_back = 0;
  } else if (is(key, Key::kEnter)) {
    return std::nullopt;
  } else if (esc_or_q(key)) {
    if (!log.running) return std::nullopt;
    // Asked once; the log stays until the run ends.
    if (!log.stopping) action = action::StopChild{};
    log.stopping = true;
  } else if (plain(key, U'/') && log.viewer) {
    std::string current = viewer_search(*log.viewer);
    app.overlay = text_input(purpose::ViewerSearch{std::move(log)}, std::string(kSearchPrompt),
                             std::move(current));
    return std::nullopt;
  } else if (plain(key, U'x') && log.viewer && viewer_has_filters(*log.viewer)) {
    action = action::OpenViewer{viewer_spec_cleared(*log.viewer)};
  } else if (log.viewer) {
    if (auto which = filter_key_for(*log.viewer, key)) action = action::LoadFilterChoices{*which};
  }
  app.overlay = std::move(log);
  return action;
}

// The viewer with one filter set to `value` (none clears it).
ViewerSpec with_filter(ViewerSpec shown, ViewerFilter which, std::optional<std::string> value) {
  if (auto* logs = std::get_if<viewer::Logs>(&shown)) {
    if (which == ViewerFilter::kLevel) logs->level = std::move(value);
    return shown;
  }
  auto& audit = std::get<viewer::Audit>(shown);
  if (which == ViewerFilter::kAction) audit.action = std::move(value);
  else if (which == ViewerFilter::kSession) audit.session = std::move(value);
  return shown;
}

Result chooser_key(App& app, overlay::Chooser c, const KeyEvent& key) {
  const std::size_t last = c.options.empty() ? 0 : c.options.size() - 1;
  if (esc_or_q(key)) {
    app.overlay = std::move(c.log);
    return std::nullopt;
  }
  if (is(key, Key::kEnter)) {
    if (!c.log.viewer || c.index >= c.options.size()) return std::nullopt;
    return action::OpenViewer{with_filter(*c.log.viewer, c.which, c.options[c.index].value)};
  }
  if (is(key, Key::kHome) || plain(key, U'g')) c.index = 0;
  else if (is(key, Key::kEnd) || plain(key, U'G')) c.index = last;
  else (void)move_row(key, c.index, last);
  app.overlay = std::move(c);
  return std::nullopt;
}

// Each overlay's keys, given the device the permissions and folders
// dialogs stand for.
struct OverlayKey {
  App& app;
  const KeyEvent& key;
  MonoTime now;

  Result operator()(overlay::Help) const { return std::nullopt; }
  Result operator()(overlay::Confirm c) const { return confirm_key(app, std::move(c), key); }
  Result operator()(overlay::TextInput in) const {
    return text_input_key(app, std::move(in), key, now);
  }
  Result operator()(overlay::AccessLevel a) const {
    return access_level_key(app, std::move(a), key);
  }
  Result operator()(overlay::Permissions p) const {
    const DeviceView* d = find_device_view(app.snapshot.devices, p.device_id);
    if (!d) return std::nullopt;
    return permissions_key(app, std::move(p), *d, key, now);
  }
  Result operator()(overlay::Folders f) const {
    const DeviceView* d = find_device_view(app.snapshot.devices, f.device_id);
    if (!d) return std::nullopt;
    return folders_key(app, std::move(f), *d, key);
  }
  Result operator()(overlay::AllowList a) const {
    return allow_list_key(app, std::move(a), key, now);
  }
  Result operator()(overlay::NewSessionDevices n) const {
    return new_session_devices_key(app, std::move(n), key);
  }
  Result operator()(overlay::PairPanel p) const { return pair_panel_key(app, std::move(p), key); }
  Result operator()(overlay::OutputLog log) const {
    return output_log_key(app, std::move(log), key);
  }
  Result operator()(overlay::Chooser c) const { return chooser_key(app, std::move(c), key); }
};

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

std::optional<ManagerAction> app_on_key(App& app, Overlay overlay, const KeyEvent& key,
                                        MonoTime now) {
  app.overlay.reset();
  return std::visit(OverlayKey{app, key, now}, std::move(overlay));
}

std::optional<ManagerAction> app_on_row_key(App& app, const KeyEvent& key, MonoTime) {
  switch (group_at(app.focus)) {
    case GroupKind::kAccess: return access_row_key(app, key);
    case GroupKind::kSessions: return sessions_row_key(app, key);
    default: return menu_row_key(app, key);
  }
}

std::size_t input_limit(const InputPurpose& purpose) {
  struct Limit {
    std::size_t operator()(const purpose::NewSessionName&) const { return kNameLimit; }
    std::size_t operator()(const purpose::SessionFolders&) const { return kFolderListLimit; }
    std::size_t operator()(const purpose::ItemArgument&) const { return kArgumentLimit; }
    std::size_t operator()(const purpose::RenameSession&) const { return kNameLimit; }
    std::size_t operator()(const purpose::RenameDevice&) const { return kNameLimit; }
    std::size_t operator()(const purpose::AddFolder&) const { return kFolderLimit; }
    std::size_t operator()(const purpose::ViewerSearch&) const { return kNameLimit; }
  };
  return std::visit(Limit{}, purpose);
}

bool is_typable(const KeyEvent& key) {
  if (key.key != Key::kChar || key.ctrl() || key.alt()) return false;
  const char32_t c = key.ch;
  return c >= 32 && !(c >= 127 && c <= 159) && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
}

bool type_into(std::string& text, const KeyEvent& key, std::size_t limit) {
  if (!is_typable(key) || scalar_count(text) >= limit) return false;
  append_utf8(text, key.ch);
  return true;
}

void erase_last_char(std::string& text) {
  // Back over continuation bytes to the character's first byte.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace quarlo::cli::tui
