// One parsed command line: which routine runs, with its arguments. The
// parser fills it from the command tree (command_tree.h); older names and
// aliases arrive as the command they stand for (`sessions` as `session
// list`, `install` as `start`), so routines never see the spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli {

enum class CommandId {
  kNone,  // no command: the choice between the full-screen view, the menu and the help
  kMenu,
  kSessionList,
  kSessionNew,
  kSessionAttach,
  kSessionQuit,
  kSessionRename,
  kServer,
  kStart,
  kStop,
  kUpdate,
  kUninstall,
  kRestart,
  kStatus,
  kToken,
  kNotice,
  kRotateToken,
  kPair,
  kNativeAttach,
  kNativeAttachGuard,
  kDeviceList,
  kDeviceRevoke,
  kDevicePair,
  kDeviceRepair,
  kDeviceBlock,
  kDeviceUnblock,
  kDeviceRename,
  kDeviceRole,
  kDeviceShow,
  kDeviceAllow,
  kDeviceDeny,
  kDeviceFolders,
  kDeviceSessions,
  kDeviceLockouts,
  kDeviceUnlock,
  kDeviceAgents,
  kLogs,
  kDoctor,
  kAuditDays,
  kAuditShow,
  kAuditDelete,
  kConfigShow,
  kConfigName,
  kConfigAudit,
  kSupportSend,
  kSupportDetails,
  kCloudLogin,
  kCloudLink,
  kCloudUnlink,
  kCloudStatus,
  kRemoteOn,
  kRemoteOff,
  kRemoteStatus,
};

// The command's words as a user types them ("session new"), for messages.
std::string_view command_words(CommandId id);

inline constexpr std::uint64_t kDefaultLogLines = 50;

struct Command {
  CommandId id = CommandId::kNone;

  bool no_tui = false;
  // `--port`, or PORT where the option takes it; absent when neither.
  std::optional<std::uint16_t> port;

  // Positional arguments (each command names which it has).
  std::optional<std::string> session;  // SESSION
  std::optional<std::string> device;   // DEVICE
  std::optional<std::string> name;     // NAME (rename), or --name
  std::optional<std::string> role;     // ROLE
  std::vector<std::string> permissions;
  std::optional<std::string> day;      // DAY
  std::optional<std::string> label;    // config name LABEL, cloud login --label
  std::optional<std::string> message;  // support send MESSAGE
  std::optional<std::string> url;      // cloud URL (positional or --url)
  std::optional<std::string> token;    // cloud link TOKEN
  std::optional<bool> audit_on;        // config audit STATE

  // Options.
  std::optional<std::string> agent;
  std::vector<std::string> folders;  // --folder, in the order given
  std::vector<std::string> devices;  // --device
  std::vector<std::string> add;      // --add
  std::vector<std::string> remove;   // --remove
  std::optional<std::string> only;   // --only
  std::optional<std::string> level;
  std::optional<std::string> grep;    // logs --grep (or --search)
  std::optional<std::string> search;  // audit show --search
  std::optional<std::string> action;
  std::optional<std::string> contact;
  std::uint64_t lines = kDefaultLogLines;
  std::optional<std::uint32_t> limit;
  bool all = false;
  bool attach = false;
  bool check = false;
  bool ask = false;
  bool yes = false;
  bool forget_devices = false;
  bool purge = false;
  bool no_qr = false;
  bool feedback = false;
  // native-attach: its arguments, read by the attach client's own reader.
  std::vector<std::string> rest;

  bool operator==(const Command&) const = default;
};

}  // namespace quarlo::cli
