// The full-screen manager's whole state: the latest data snapshot, the
// focused group and its selected row, the list filter, the status line, and
// the one dialog or panel open over the groups, with the log in which a
// child run's output is shown.
//
// Everything here belongs to the manager's loop thread: the loop installs
// snapshots and feeds child output, the keys move and edit, the actions set
// the status and open panels, and the drawing only reads. Functions that
// need the time take a monotonic `now`, so tests drive them with any clock.
// A group's rows are worked out from the snapshot each time they are needed
// and never kept. A log holds at most kOutputLogMaxLines lines: a child that
// prints without end cannot grow the manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/admin_client.h"
#include "commands/audit_commands.h"
#include "commands/cloud_commands.h"
#include "lib/clock.h"
#include "session_backend/native.h"

namespace quarlo::cli::tui {

// The seven groups in their fixed order: the order of `focus` and of Tab.
enum class GroupKind : std::uint8_t { kDashboard, kAccess, kSessions, kLogs, kConfig, kSupport, kCloud };
inline constexpr std::size_t kGroupCount = 7;

struct StatusLine {
  std::string text;
  MonoTime shown_at;
  bool ok = false;  // a success ("Saved."), else a failure; drawn green or red
  bool operator==(const StatusLine&) const = default;
};

// Everything the manager shows that comes from outside it; rebuilt whole on
// every refresh.
struct ManagerSnapshot {
  std::vector<DeviceView> devices;            // empty when down or failed
  std::vector<std::string> allowed_folders;   // the computer's allowedRoots
  std::vector<NativeSession> sessions;        // empty without a session host program
  std::string version;
  std::string host_label;
  std::vector<CloudNotice> notices;
  std::vector<Lockout> lockouts;
  std::optional<std::string> devices_error;   // why GET /admin/devices failed
  std::optional<std::string> reach_detail;    // the detail of the reach line
  std::optional<std::vector<std::string>> audit_days;  // none when down or failed
  std::optional<ConfigView> config;           // none when down or failed
  bool running = false;
  bool sessions_available = false;
  bool signed_in = false;
  bool remote_on = false;
  bool remote_connected = false;
  bool headless_install = false;
};

// What a viewer run shows; the loop turns it into the arguments and title of
// a `logs` or `audit show` run.
namespace viewer {
struct Logs {
  std::string grep;  // empty: no search
  std::optional<std::string> level;
  bool operator==(const Logs&) const = default;
};
struct Audit {
  std::string day;
  std::string search;  // empty: no search
  std::optional<std::string> action;   // an audit kind
  std::optional<std::string> session;  // a session id
  bool operator==(const Audit&) const = default;
};
}  // namespace viewer
using ViewerSpec = std::variant<viewer::Logs, viewer::Audit>;

// One filter of a viewer.
enum class ViewerFilter : std::uint8_t { kLevel, kAction, kSession };

// Permission settings to send for one device: one member, a permission flag
// or one of allowedRoots, allowedSessions and allowedAgents (a list, or none
// for null: no limit).
struct PermissionChanges {
  using List = std::optional<std::vector<std::string>>;
  std::string key;
  std::variant<bool, List> value;
  bool operator==(const PermissionChanges&) const = default;
};
// {key: value}, as the daemon takes it.
nlohmann::json permission_changes_json(const PermissionChanges& changes);

// The pending action: what a key or dialog asked for, carried out once by
// the loop.
namespace action {
struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
struct Pair {
  bool operator==(const Pair&) const = default;
};
struct RenameDevice {
  std::string device_id;
  std::string name;
  bool operator==(const RenameDevice&) const = default;
};
struct SetAccessLevel {
  std::string device_id;
  std::string level;  // "full", "operate" or "view"
  bool operator==(const SetAccessLevel&) const = default;
};
struct SetBlocked {
  std::string device_id;
  bool blocked = false;
  bool operator==(const SetBlocked&) const = default;
};
struct RemoveDevice {
  std::string device_id;
  bool operator==(const RemoveDevice&) const = default;
};
struct NewSession {
  std::optional<std::string> name;
  std::vector<std::string> folders;
  std::vector<std::string> devices;  // the limited devices that may open it
  bool operator==(const NewSession&) const = default;
};
struct ClearLockouts {
  bool operator==(const ClearLockouts&) const = default;
};
struct OpenSession {
  std::string session_id;
  bool operator==(const OpenSession&) const = default;
};
struct RenameSession {
  std::string session_id;
  std::string name;
  bool operator==(const RenameSession&) const = default;
};
struct EndSession {
  std::string session_id;
  bool operator==(const EndSession&) const = default;
};
struct SetPermissions {
  std::string device_id;
  PermissionChanges changes;
  bool operator==(const SetPermissions&) const = default;
};
struct AddFolder {
  std::string device_id;
  std::string text;  // as typed
  bool operator==(const AddFolder&) const = default;
};
struct LoadAgents {
  std::string device_id;
  bool operator==(const LoadAgents&) const = default;
};
struct Reconnect {
  std::string device_id;
  bool operator==(const Reconnect&) const = default;
};
struct RunChild {
  std::string title;
  std::vector<std::string> args;
  bool operator==(const RunChild&) const = default;
};
struct StopChild {
  bool operator==(const StopChild&) const = default;
};
struct OpenViewer {
  ViewerSpec shown;
  bool operator==(const OpenViewer&) const = default;
};
struct LoadFilterChoices {
  ViewerFilter which = ViewerFilter::kLevel;
  bool operator==(const LoadFilterChoices&) const = default;
};
}  // namespace action
using ManagerAction =
    std::variant<action::Quit, action::Refresh, action::Pair, action::RenameDevice,
                 action::SetAccessLevel, action::SetBlocked, action::RemoveDevice, action::NewSession,
                 action::ClearLockouts, action::OpenSession, action::RenameSession,
                 action::EndSession, action::SetPermissions, action::AddFolder, action::LoadAgents,
                 action::Reconnect, action::RunChild, action::StopChild, action::OpenViewer,
                 action::LoadFilterChoices>;

// One entry of a menu group: a child run of this program with fixed
// arguments, perhaps asked about or given one typed argument first.
struct MenuItem {
  struct KeyAction;
  std::string label;
  std::string description;
  std::vector<std::string> args;
  std::vector<KeyAction> key_actions;  // further entries, each on a character key
  std::optional<std::string> confirm;  // asked, and answered yes, before the run
  std::optional<std::string> prompt;   // one line typed first: the last argument
  std::optional<ViewerSpec> viewer;    // set: a viewer run instead of a plain one
  bool operator==(const MenuItem&) const;
};
struct MenuItem::KeyAction {
  std::string label;
  char32_t key = 0;
  MenuItem item;
  bool operator==(const KeyAction&) const = default;
};

// How far the escape-sequence filter of a log has got between two pieces of
// output.
enum class EscapeState : std::uint8_t { kText, kEscape, kCsi, kOsc, kOscEscape };

inline constexpr std::size_t kOutputLogMaxLines = 5000;

// The scrolling text of a child run.
struct OutputLog {
  std::string title;
  // Never empty: the last line is the one being written.
  std::deque<std::string> lines = {std::string()};
  std::optional<ViewerSpec> viewer;  // set for a logs or audit viewer run
  MonoTime started;
  std::size_t scroll_back = 0;  // lines back from the end; 0 follows the end
  bool running = true;          // the run may still write
  bool stopping = false;        // a stop was asked for
  bool pending_cr = false;      // the last character was a carriage return
  std::optional<bool> exit_ok;  // none while the run lasts
  EscapeState escape_state = EscapeState::kText;
  bool operator==(const OutputLog&) const = default;
};

// A pairing code's life, counted down by the panel.
inline constexpr std::uint64_t kPairCodeLifetimeSecs = 900;

// The pairing panel, opened by Pair and Reconnect.
struct PairPanel {
  std::string qr_text;  // the text shown as QR code
  std::string url;      // the pairing address
  std::string code;     // the one-time code
  std::vector<std::string> known_ids;  // the devices listed when it opened
  std::optional<std::string> reconnect_id;  // the device being reconnected
  MonoTime opened;
  std::uint64_t lifetime_secs = kPairCodeLifetimeSecs;
  bool reach_anywhere = false;  // signed in with remote access on
  bool wsl_nat = false;         // a WSL Linux behind NAT
  bool operator==(const PairPanel&) const = default;
};

// An option of a dialog's list: a device or session id, or an agent id.
struct ListOption {
  std::string id;
  std::string label;
  bool operator==(const ListOption&) const = default;
};

// An option of a viewer's filter list; no value stands for no filter.
struct ChooserOption {
  std::string label;
  std::optional<std::string> value;
  bool operator==(const ChooserOption&) const = default;
};

// What a one-line text input is for, with what it keeps for that purpose.
namespace purpose {
struct NewSessionName {
  bool operator==(const NewSessionName&) const = default;
};
struct SessionFolders {
  std::string name;  // typed before, perhaps empty
  bool operator==(const SessionFolders&) const = default;
};
struct ItemArgument {
  MenuItem item;
  bool operator==(const ItemArgument&) const = default;
};
struct RenameSession {
  std::string session_id;
  bool operator==(const RenameSession&) const = default;
};
struct RenameDevice {
  std::string device_id;
  bool operator==(const RenameDevice&) const = default;
};
struct AddFolder {
  std::string device_id;
  bool operator==(const AddFolder&) const = default;
};
struct ViewerSearch {
  OutputLog log;  // shown again on Esc
  bool operator==(const ViewerSearch&) const = default;
};
}  // namespace purpose
using InputPurpose =
    std::variant<purpose::NewSessionName, purpose::SessionFolders, purpose::ItemArgument,
                 purpose::RenameSession, purpose::RenameDevice, purpose::AddFolder,
                 purpose::ViewerSearch>;

// The dialogs and panels, at most one open at a time.
namespace overlay {
struct Help {
  bool operator==(const Help&) const = default;
};
struct Confirm {
  std::string question;
  ManagerAction on_yes;
  bool operator==(const Confirm&) const = default;
};
struct TextInput {
  InputPurpose purpose;
  std::string prompt;
  std::string text;
  bool operator==(const TextInput&) const = default;
};
struct AccessLevel {
  std::string device_id;
  std::uint8_t choice = 0;  // 0 full, 1 operate, 2 view
  bool back_to_permissions = false;
  bool operator==(const AccessLevel&) const = default;
};
struct Permissions {
  std::string device_id;
  std::size_t row = 0;
  bool operator==(const Permissions&) const = default;
};
struct Folders {
  std::string device_id;
  std::size_t row = 0;
  bool operator==(const Folders&) const = default;
};
struct AllowList {
  std::string device_id;
  std::vector<ListOption> options;
  std::vector<bool> checked;  // one per option
  std::size_t row = 0;        // 0 is "all"; option i is row i + 1
  bool for_agents = false;    // false: allowed sessions
  bool all = false;           // no limit
  bool operator==(const AllowList&) const = default;
};
struct NewSessionDevices {
  std::string name;  // may be empty
  std::vector<std::string> folders;
  std::vector<ListOption> options;  // device id and label
  std::vector<bool> checked;
  std::size_t row = 0;
  bool operator==(const NewSessionDevices&) const = default;
};
using PairPanel = tui::PairPanel;
using OutputLog = tui::OutputLog;
struct Chooser {
  std::vector<ChooserOption> options;
  std::size_t index = 0;
  ViewerFilter which = ViewerFilter::kLevel;
  OutputLog log;  // shown again when the choice is left
  bool operator==(const Chooser&) const = default;
};
}  // namespace overlay
using Overlay = std::variant<overlay::Help, overlay::Confirm, overlay::TextInput,
                             overlay::AccessLevel, overlay::Permissions, overlay::Folders,
                             overlay::AllowList, overlay::NewSessionDevices, overlay::PairPanel,
                             overlay::OutputLog, overlay::Chooser>;

struct App {
  ManagerSnapshot snapshot;
  std::string filter;  // applies to the Access and Sessions groups only
  std::optional<StatusLine> status;
  std::optional<Overlay> overlay;
  std::size_t focus = 0;      // index into group_order
  std::size_t selection = 0;  // row of the focused group
  bool filter_editing = false;
};

// The state the manager opens with: the first snapshot, the first group and
// row, no filter, status or overlay.
App new_app(ManagerSnapshot snapshot);

// Groups.
const std::vector<GroupKind>& group_order();
std::string_view group_title(GroupKind kind);
// The kind at a focus index; past the end, the last group.
GroupKind group_at(std::size_t focus);
// The next (forward) or previous group, wrapping; row 0, no filter.
void app_cycle_group(App& app, bool forward);

// Rows.
// True when the filter, trimmed and lower-cased, is empty or is found in
// one of the texts lower-cased.
bool filter_matches(std::string_view filter, std::initializer_list<std::string_view> texts);
// The snapshot's devices whose label, id or role match the filter.
std::vector<const DeviceView*> device_rows(const App& app);
// The snapshot's sessions whose name, id, agent or root match the filter.
std::vector<const NativeSession*> session_rows(const App& app);
std::optional<NativeSession> selected_session(const App& app);
const DeviceView* find_device_view(const std::vector<DeviceView>& devices, std::string_view id);
// The selection within the focused group's rows (0 without rows).
void app_clamp_selection(App& app);

// How the manager names a device: its label, or "device " and the first 8
// bytes of its id (the whole id when shorter, or when the 8th byte does not
// end a character).
std::string device_name(const DeviceView& device);

void set_status(App& app, std::string text, bool ok, MonoTime now);
// Installs a new snapshot. A pairing panel that sees a device it did not
// know closes: Access gets the focus and the status names the new device.
void app_apply_refresh(App& app, ManagerSnapshot snapshot, MonoTime now);
// Child output for the open log; dropped when no log is open.
void app_feed_output(App& app, std::string_view text);

// The output log.
OutputLog new_output_log(std::string title, MonoTime now);
// Appends decoded output: colour and cursor sequences dropped, a lone
// carriage return restarting its line, CR LF one line end, a tab four
// spaces, other controls dropped. A sequence or CR LF cut between two
// pieces is still recognised.
void output_log_push(OutputLog& log, std::string_view text);
const std::string& output_log_last_line(const OutputLog& log);
// The lines, not counting a last line that is empty.
std::size_t output_log_content_lines(const OutputLog& log);
// Back adds to scroll_back up to the content lines; forward takes off down
// to 0.
void output_log_scroll(OutputLog& log, bool back, std::size_t amount);

// Viewers.
ViewerSpec viewer_spec_for_day(std::string_view day);
// The same kind with every filter removed (an audit viewer keeps its day).
ViewerSpec viewer_spec_cleared(const ViewerSpec& shown);
bool viewer_has_filters(const ViewerSpec& shown);
// The level of a logs viewer, the action or session of an audit viewer;
// none for a filter the kind does not have.
std::optional<std::string> viewer_filter_value(const ViewerSpec& shown, ViewerFilter which);

}  // namespace quarlo::cli::tui
