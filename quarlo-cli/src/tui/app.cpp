#include "tui/app.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lib/lower_case.h"
#include "lib/utf8.h"
#include "tui/menu_items.h"

namespace quarlo::cli::tui {
namespace {

constexpr std::string_view kTabSpaces = "    ";
constexpr std::size_t kDeviceIdPrefixBytes = 8;
constexpr std::string_view kDevicePrefix = "device ";

// The filter as rows are matched against it: trimmed and lower-cased once.
class Needle {
 public:
  explicit Needle(std::string_view filter) : text_(lower_case(trim_space(filter))) {}
  bool matches(std::initializer_list<std::string_view> texts) {
    if (text_.empty()) return true;
    for (auto t : texts) {
      lower_case_into(t, scratch_);
      if (scratch_.find(text_) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::string scratch_;  // reused for every row of a frame
};

std::string_view or_empty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

void new_line(OutputLog& log) {
  log.lines.emplace_back();
  // Only after adding, so the log is never empty.
  if (log.lines.size() > kOutputLogMaxLines) log.lines.pop_front();
}

void push_char(OutputLog& log, char32_t c) {
  switch (log.escape_state) {
    case EscapeState::kEscape:
      log.escape_state = c == U'[' ? EscapeState::kCsi : c == U']' ? EscapeState::kOsc : EscapeState::kText;
      return;
    case EscapeState::kCsi:
      if (c >= 0x40 && c <= 0x7e) log.escape_state = EscapeState::kText;
      return;
    case EscapeState::kOsc:
      if (c == 0x07) log.escape_state = EscapeState::kText;
      else if (c == 0x1b) log.escape_state = EscapeState::kOscEscape;
      return;
    case EscapeState::kOscEscape:
      log.escape_state = EscapeState::kText;
      return;
    case EscapeState::kText:
      break;
  }
  if (log.pending_cr) {
    log.pending_cr = false;
    // Text after a lone carriage return overwrites its line, as progress
    // displays expect; CR LF is one line end.
    if (c != U'\n') log.lines.back().clear();
  }
  switch (c) {
    case U'\t':
      log.lines.back() += kTabSpaces;
      return;
    case U'\n':
      new_line(log);
      return;
    case U'\r':
      log.pending_cr = true;
      return;
    case 0x1b:
      log.escape_state = EscapeState::kEscape;
      return;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7e) || c >= 0xa0) append_utf8(log.lines.back(), c);
}

}  // namespace

nlohmann::json permission_changes_json(const PermissionChanges& changes) {
  nlohmann::json value;
  if (const bool* flag = std::get_if<bool>(&changes.value)) {
    value = *flag;
  } else if (const auto& list = std::get<PermissionChanges::List>(changes.value)) {
    value = *list;
  }
  nlohmann::json out = nlohmann::json::object();
  out[changes.key] = std::move(value);
  return out;
}

bool MenuItem::operator==(const MenuItem&) const = default;

App new_app(ManagerSnapshot snapshot) {
  App app;
  app.snapshot = std::move(snapshot);
  return app;
}

const std::vector<GroupKind>& group_order() {
  static const std::vector<GroupKind> order = {GroupKind::kDashboard, GroupKind::kAccess,
                                               GroupKind::kSessions,  GroupKind::kLogs,
                                               GroupKind::kConfig,    GroupKind::kSupport,
                                               GroupKind::kCloud};
  return order;
}

std::string_view group_title(GroupKind kind) {
  switch (kind) {
    case GroupKind::kDashboard: return "Dashboard";
    case GroupKind::kAccess: return "Access";
    case GroupKind::kSessions: return "Sessions";
    case GroupKind::kLogs: return "Logs";
    case GroupKind::kConfig: return "Config";
    case GroupKind::kSupport: return "Support";
    case GroupKind::kCloud: return "Cloud";
  }
  return "";
}

GroupKind group_at(std::size_t focus) {
  const auto& order = group_order();
  return order[std::min(focus, order.size() - 1)];
}

void app_cycle_group(App& app, bool forward) {
  const std::size_t at = std::min(app.focus, kGroupCount - 1);
  app.focus = forward ? (at + 1) % kGroupCount : (at + kGroupCount - 1) % kGroupCount;
  app.selection = 0;
  app.filter.clear();
  app.filter_editing = false;
}

bool filter_matches(std::string_view filter, std::initializer_list<std::string_view> texts) {
  return Needle(filter).matches(texts);
}

std::vector<const DeviceView*> device_rows(const App& app) {
  Needle needle(app.filter);
  std::vector<const DeviceView*> rows;
  for (const auto& d : app.snapshot.devices)
    if (needle.matches({d.label, d.id, d.role})) rows.push_back(&d);
  return rows;
}

std::vector<const NativeSession*> session_rows(const App& app) {
  Needle needle(app.filter);
  std::vector<const NativeSession*> rows;
  for (const auto& s : app.snapshot.sessions)
    if (needle.matches({or_empty(s.name), s.id, or_empty(s.agent), or_empty(s.root)}))
      rows.push_back(&s);
  return rows;
}

std::optional<NativeSession> selected_session(const App& app) {
  const auto rows = session_rows(app);
  if (app.selection >= rows.size()) return std::nullopt;
  return *rows[app.selection];
}

const DeviceView* find_device_view(const std::vector<DeviceView>& devices, std::string_view id) {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

void app_clamp_selection(App& app) {
  std::size_t count = 0;
  switch (group_at(app.focus)) {
    case GroupKind::kAccess: count = device_rows(app).size(); break;
    case GroupKind::kSessions: count = session_rows(app).size(); break;
    default: count = group_items(app).size(); break;
  }
  app.selection = count == 0 ? 0 : std::min(app.selection, count - 1);
}

std::string device_name(const DeviceView& device) {
  if (!device.label.empty()) return device.label;
  const std::string& id = device.id;
  const bool cut = id.size() >= kDeviceIdPrefixBytes &&
                   (id.size() == kDeviceIdPrefixBytes ||
                    (static_cast<unsigned char>(id[kDeviceIdPrefixBytes]) & 0xc0) != 0x80);
  return std::string(kDevicePrefix) + (cut ? id.substr(0, kDeviceIdPrefixBytes) : id);
}

void set_status(App& app, std::string text, bool ok, MonoTime now) {
  app.status = StatusLine{std::move(text), now, ok};
}

void app_apply_refresh(App& app, ManagerSnapshot snapshot, MonoTime now) {
  if (app.overlay) {
    if (const auto* panel = std::get_if<overlay::PairPanel>(&*app.overlay)) {
      const auto& known = panel->known_ids;
      for (const auto& d : snapshot.devices) {
        if (std::find(known.begin(), known.end(), d.id) != known.end()) continue;
        std::string text = "Paired “" + d.label + "”.";
        app.overlay.reset();
        app.snapshot = std::move(snapshot);
        app.focus = static_cast<std::size_t>(GroupKind::kAccess);
        set_status(app, std::move(text), true, now);
        app_clamp_selection(app);
        return;
      }
    }
  }
  app.snapshot = std::move(snapshot);
  app_clamp_selection(app);
}

void app_feed_output(App& app, std::string_view text) {
  if (!app.overlay) return;
  if (auto* log = std::get_if<overlay::OutputLog>(&*app.overlay)) output_log_push(*log, text);
}

OutputLog new_output_log(std::string title, MonoTime now) {
  OutputLog log;
  log.title = std::move(title);
  log.started = now;
  return log;
}

void output_log_push(OutputLog& log, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII, the bulk of any output, goes in as one run.
    if (log.escape_state == EscapeState::kText && !log.pending_cr) {
      std::size_t j = i;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x7e)
        ++j;
      if (j > i) {
        log.lines.back().append(text.data() + i, j - i);
        i = j;
        continue;
      }
    }
    const std::optional<char32_t> c = utf8_decode_at(text, i);
    push_char(log, c.value_or(0xfffd));
  }
}

const std::string& output_log_last_line(const OutputLog& log) { return log.lines.back(); }

std::size_t output_log_content_lines(const OutputLog& log) {
  return log.lines.back().empty() ? log.lines.size() - 1 : log.lines.size();
}

void output_log_scroll(OutputLog& log, bool back, std::size_t amount) {
  if (back) {
    const std::size_t top = output_log_content_lines(log);
    const std::size_t at = std::min(log.scroll_back, top);
    log.scroll_back = amount >= top - at ? top : at + amount;
  } else {
    log.scroll_back = log.scroll_back > amount ? log.scroll_back - amount : 0;
  }
}

ViewerSpec viewer_spec_for_day(std::string_view day) {
  viewer::Audit shown;
  shown.day = std::string(day);
  return shown;
}

ViewerSpec viewer_spec_cleared(const ViewerSpec& shown) {
  if (const auto* audit = std::get_if<viewer::Audit>(&shown)) return viewer_spec_for_day(audit->day);
  return viewer::Logs{};
}

bool viewer_has_filters(const ViewerSpec& shown) { return shown != viewer_spec_cleared(shown); }

std::optional<std::string> viewer_filter_value(const ViewerSpec& shown, ViewerFilter which) {
  if (const auto* logs = std::get_if<viewer::Logs>(&shown))
    return which == ViewerFilter::kLevel ? logs->level : std::nullopt;
  const auto& audit = std::get<viewer::Audit>(shown);
  switch (which) {
    case ViewerFilter::kAction: return audit.action;
    case ViewerFilter::kSession: return audit.session;
    case ViewerFilter::kLevel: break;
  }
  return std::nullopt;
}

}  // namespace quarlo::cli::tui
