// The page's calls of the shell's own operations, over the bridge's one
// message handler: {"shell": <operation>, "args": {...}}.
//
// Only the window `main` showing the program's own page is answered, and
// only for the operations its permission set grants:
//   app_info                 name, version, identifier, shell version
//   open_url {url}           http, https, mailto and tel, through the opener
//   reveal_file {path}       shows the file in the file manager
//   pick_file, pick_folder {title?}   a native chooser: the path, or null
//   restart                  the program ends and starts again
//   update_install {rid}     installs a pending update in place
// Anything else, exit included, is refused with "not allowed". The page's
// alert and confirm never reach here: the shell answers them itself
// without a dialog. Pure routing, on any thread; the shell carries the
// calls out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarlo-desktop/src/lib/app_context.h"

namespace quarlo::desktop {

inline constexpr std::string_view kNotAllowed = "not allowed";

// One reply to the page: a JSON value, or an error: one sentence, or an
// error object given as JSON text.
struct BridgeReply {
  bool ok = false;
  std::string value_json = "null";         // when ok
  std::string error;                       // when not: the sentence
  std::optional<std::string> error_json;   // when not: an error value other than a sentence
  // {"ok":true,"value":...} or {"ok":false,"error":...}
  std::string json() const;
  // The error value as JSON: `error_json`, or the sentence as a string.
  std::string error_value_json() const;
};

BridgeReply reply_value(std::string value_json);
BridgeReply reply_error(std::string_view sentence);
BridgeReply reply_error_json(std::string error_json);

// A message from the page, read from its JSON text.
struct BridgeMessage {
  enum class Kind { kShell, kCommand, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string name;               // the operation or command
  std::string args_json = "{}";   // its arguments as JSON text
};

BridgeMessage read_bridge_message(std::string_view json_text);

enum class ShellOp { kAppInfo, kOpenUrl, kRevealFile, kPickFile, kPickFolder, kRestart, kUpdateInstall };

struct ShellCall {
  ShellOp op = ShellOp::kAppInfo;
  std::string target;                // the URL or the path
  std::optional<std::string> title;  // the chooser's title
  std::uint32_t rid = 0;             // the pending update
};

// Where the call comes from: the window's label and the URL it shows.
struct CallOrigin {
  std::string_view window_label;
  std::string_view page_url;
};

// A call to carry out, or the answer when there is nothing to carry out
// (a refusal, a seam, bad arguments).
std::variant<ShellCall, BridgeReply> route_shell_call(const PermissionSet& permissions,
                                                      const CallOrigin& origin, std::string_view op,
                                                      std::string_view args_json);

// The value of app_info.
std::string app_info_json(std::string_view shell_version);

}  // namespace quarlo::desktop
