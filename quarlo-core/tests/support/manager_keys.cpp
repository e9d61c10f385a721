#include "support/manager_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/utf8.h"
#include "support/manager_frames.h"
#include "tui/keys.h"

namespace quarlo::test {

using namespace cli::tui;
using namespace std::chrono_literals;

namespace {

constexpr const char* kActionNames[] = {
    "Quit",         "Refresh",      "Pair",         "RenameDevice",   "SetAccessLevel",
    "SetBlocked",   "RemoveDevice", "NewSession",   "ClearLockouts",  "OpenSession",
    "RenameSession", "EndSession",  "SetPermissions", "AddFolder",    "LoadAgents",
    "Reconnect",    "RunChild",     "StopChild",    "OpenViewer",     "LoadFilterChoices"};
static_assert(std::size(kActionNames) == std::variant_size_v<ManagerAction>);

constexpr const char* kOverlayNames[] = {"Help",      "Confirm",           "TextInput", "AccessLevel",
                                         "Permissions", "Folders",         "AllowList",
                                         "NewSessionDevices", "PairPanel", "OutputLog", "Chooser"};
static_assert(std::size(kOverlayNames) == std::variant_size_v<Overlay>);

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) out += (out.size() > 1 ? ", " : "") + ("\"" + s + "\"");
  return out + "]";
}

}  // namespace

MonoTime key_time() { return MonoTime{} + 1000s; }

std::size_t focus_of(GroupKind kind) {
  const auto& order = group_order();
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), kind) - order.begin());
}

const std::string kKitchenId = "d1f0c2a9-kitchen";

cli::DeviceView kitchen(std::string role, bool blocked) {
  return manager_device(kKitchenId, "Kitchen", std::move(role), blocked);
}

KeyEvent key(Key code) { return KeyEvent{.key = code}; }
KeyEvent chr(char32_t c, std::uint8_t mods) { return KeyEvent{.ch = c, .mods = mods}; }

std::vector<KeyEvent> typed(std::string_view text) {
  std::vector<KeyEvent> out;
  for (char32_t c : utf8_code_points(text).value_or(std::u32string())) out.push_back(chr(c));
  return out;
}

std::vector<KeyEvent> keys_of(std::initializer_list<std::vector<KeyEvent>> parts) {
  std::vector<KeyEvent> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<ManagerAction> press_all(App& app, const std::vector<KeyEvent>& keys) {
  std::optional<ManagerAction> last;
  for (const auto& k : keys) last = app_handle_key(app, k, key_time());
  return last;
}

std::string action_text(const std::optional<ManagerAction>& action) {
  if (!action) return "no action";
  std::string out = kActionNames[action->index()];
  std::visit(
      [&](const auto& a) {
        if constexpr (requires { a.device_id; }) out += " " + a.device_id;
        if constexpr (requires { a.session_id; }) out += " " + a.session_id;
        if constexpr (requires { a.level; }) out += " " + a.level;
        if constexpr (requires { a.blocked; }) out += a.blocked ? " blocked" : " unblocked";
        if constexpr (requires { a.changes; }) out += " " + permission_changes_json(a.changes).dump();
        if constexpr (requires { a.title; }) out += " \"" + a.title + "\"";
        if constexpr (requires { a.args; }) out += " " + list_text(a.args);
        if constexpr (requires { a.folders; }) {
          out += " name " + a.name.value_or("(none)") + " folders " + list_text(a.folders) +
                 " devices " + list_text(a.devices);
        }
      },
      *action);
  return out;
}

std::string overlay_text(const std::optional<Overlay>& overlay) {
  if (!overlay) return "no overlay";
  std::string out = kOverlayNames[overlay->index()];
  std::visit(
      [&](const auto& o) {
        if constexpr (requires { o.question; })
          out += " \"" + o.question + "\" yes: " + action_text(o.on_yes);
        if constexpr (requires { o.prompt; })
          out += " purpose " + std::to_string(o.purpose.index()) + " \"" + o.prompt + "\" text \"" +
                 o.text + "\"";
        if constexpr (requires { o.device_id; }) out += " " + o.device_id;
        if constexpr (requires { o.row; }) out += " row " + std::to_string(o.row);
        if constexpr (requires { o.choice; }) out += " choice " + std::to_string(o.choice);
        if constexpr (requires { o.index; }) out += " index " + std::to_string(o.index);
        if constexpr (requires { o.all; }) out += o.all ? " all" : " limited";
        if constexpr (requires { o.scroll_back; })
          out += " back " + std::to_string(o.scroll_back) + (o.stopping ? " stopping" : "");
      },
      *overlay);
  return out;
}

void expect_key_cases(const std::vector<KeyCase>& cases) {
  for (const auto& c : cases) {
    App app = c.app;
    const auto got = press_all(app, c.keys);
    EXPECT_TRUE(got == c.action) << c.name << "\n  got:  " << action_text(got)
                                 << "\n  want: " << action_text(c.action);
    EXPECT_TRUE(app.overlay == c.overlay) << c.name << "\n  got:  " << overlay_text(app.overlay)
                                          << "\n  want: " << overlay_text(c.overlay);
    if (c.status) {
      EXPECT_TRUE(app.status && app.status->text == *c.status && !app.status->ok)
          << c.name << ": " << (app.status ? app.status->text : "no status");
    } else {
      EXPECT_FALSE(app.status) << c.name << ": " << app.status->text;
    }
    if (c.selection) {
      EXPECT_EQ(app.selection, *c.selection) << c.name;
    }
  }
}

}  // namespace quarlo::test
