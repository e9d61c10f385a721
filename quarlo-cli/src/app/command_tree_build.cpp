// The command tree itself: every command with its words, help, options and
// examples, in the order the help lists them.
#include "app/cli_text.h"
#include "app/command_tree_impl.h"
#include "app/command_tree_texts.h"
#include "app/device_words.h"
#include "lib/numbers.h"
#include "lib/version.h"
#include "server/listen.h"

namespace quarlo::cli {

using namespace tree_detail;

namespace {

inline constexpr std::string_view kDeviceArgHelp =
    "The device's id from `device list` (the first few characters are enough), or its name";
inline constexpr std::string_view kSessionArgHelp = "The session's id or the name the app shows";
inline constexpr std::string_view kPortAskHelp =
    "The port to ask (default: the one it was started on, else 38787)";
inline constexpr std::string_view kNoQrHelp =
    "Print the address and one-time code only, without the QR code";
inline constexpr std::string_view kPairNameHelp =
    "The name the phone gets here (default: the name the phone gives)";
inline constexpr std::string_view kPairFolderHelp =
    "Only let it open this folder (repeat for more). A relative folder is taken from here";
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace

CommandTree::Impl::Impl(bool managed_copy, std::optional<std::string> port, std::string program)
    : managed(managed_copy),
      port_env(std::move(port)),
      root(std::string(tree_text::kRootAbout), program) {
  root.formatter(fmt);
  root.set_help_flag("-h", "Print help (the whole help with '--help')");
  root.set_help_all_flag("--help", "Print the whole help");
  root.set_version_flag("-V,--version", std::string("quarlo ") + kVersion, "Print version");
  root.add_flag("--no-tui", cmd.no_tui,
                "With no command: open the simple menu instead of the full-screen one");
  root.require_subcommand(0, 1);
  groups[&root] = GroupRule::kOptional;
  leaves[&root] = Leaf{CommandId::kNone};

  add(&root, "menu", "Open the simple menu (`quarlo` alone opens the full-screen one)",
      CommandId::kMenu);
  build_session(&root);
  build_service(&root);
  build_device(&root);
  auto* logs = add(&root, "logs",
                   "Show the most recent log lines, optionally only errors, warnings or matching "
                   "text",
                   CommandId::kLogs);
  logs->add_option_function<std::string>(
          "--lines",
          [this](const std::string& v) { cmd.lines = *parse_unsigned<std::uint64_t>(v); })
      ->type_name("<LINES>")
      ->default_str(std::to_string(kDefaultLogLines))
      ->check(number_check("an unsigned whole number", is_count));
  add_text(logs, "--level", cmd.level, "Only lines of this level: error, warn or info");
  add_text(logs, "--grep,--search", cmd.grep, "Only lines containing this text (any case)",
           "<GREP>");
  set_examples(logs, {{"quarlo logs", ""},
                      {"quarlo logs --lines 200", ""},
                      {"quarlo logs --level error", ""},
                      {"quarlo logs --level warn --grep relay", ""}});
  auto* doctor = add(&root, "doctor",
                     "Check that this computer is set up for your phone, and say how to fix what "
                     "isn't",
                     CommandId::kDoctor);
  fmt->long_pages[doctor] = std::string(tree_text::kDoctorLong);
  add_port(doctor, "", true, true);
  build_audit_and_config(&root);
  build_support_cloud_remote(&root);
  add_help_command(&root);

  if (managed) {
    // A name missing from the tree is a bug: get_subcommand throws.
    for (auto name : managed_hidden_commands) root.get_subcommand(std::string(name))->group("");
  }
  std::string closing = root_help_closing(managed);
  root.footer(closing);
}

void CommandTree::Impl::build_session(CLI::App* r) {
  auto* session =
      add_group(r, "session", "Start, list, open, rename and end sessions", GroupRule::kShowHelp);
  add(session, "list",
      "List sessions: id, agent, folder, and the name the app shows when it was renamed",
      CommandId::kSessionList)
      ->alias("ls");
  set_examples(session->get_subcommand("list"), {{"quarlo session list", ""}});

  auto* fresh = add(session, "new", "Start a new session", CommandId::kSessionNew);
  add_text(fresh, "--name", cmd.name, "What to call it (default: a short generated name)");
  add_text(fresh, "--agent", cmd.agent,
           "Which agent to run, for example claude or shell (default: claude when installed, "
           "else shell)");
  add_list(fresh, "--folder", cmd.folders,
           "The folder it starts in (default: this folder). Repeat for more, up to 8: the first "
           "is where it starts, the others it may also reach",
           "<FOLDER>");
  add_list(fresh, "--device", cmd.devices,
           "Give it to this device (repeat for more). Only devices limited to some sessions need "
           "it — every other device can already open any session",
           "<DEVICE>");
  fresh->add_flag("--attach", cmd.attach, "Open it in this terminal straight away");
  add_port(fresh, "", true, true);
  set_examples(fresh, {{"quarlo session new", ""},
                       {"quarlo session new --name build --agent shell --folder ~/code/app", ""},
                       {"quarlo session new --name build --attach", ""}});

  auto* attach = add(session, "attach",
                     "Open a session in this terminal. Leave it running with " +
                         std::string(tree_text::kLeaveKeys) + ".",
                     CommandId::kSessionAttach);
  attach->alias("open");
  add_text(attach, "SESSION", cmd.session,
           "The session's id or the name the app shows (asks which one if you leave it out)");
  set_examples(attach,
               {{"quarlo session attach", "# asks which one"},
                {"quarlo session attach build", ""},
                {"quarlo session attach \"My build\"", "# the name the app shows works too"}});

  auto* quit = add(session, "quit", "End a session: whatever runs in it stops, on every device",
                   CommandId::kSessionQuit);
  quit->alias("kill");
  add_text(quit, "SESSION", cmd.session, std::string(kSessionArgHelp))->required();
  add_port(quit, "", true, true);
  set_examples(quit, {{"quarlo session quit build", ""}});

  auto* rename = add(session, "rename",
                     "Change the name a session shows on your phone, the app and here. Its id "
                     "stays",
                     CommandId::kSessionRename);
  add_text(rename, "SESSION", cmd.session, std::string(kSessionArgHelp))->required();
  add_text(rename, "NAME", cmd.name, "The new name")->required();
  add_port(rename, "", true, true);
  set_examples(rename, {{"quarlo session rename build \"API build\"", ""}});

  add_help_command(session);
  set_examples(session, {{"quarlo session list", ""},
                         {"quarlo session new --name build", ""},
                         {"quarlo session attach build", ""},
                         {"quarlo session rename build \"API build\"", ""},
                         {"quarlo session quit build", ""}});
}

void CommandTree::Impl::build_service(CLI::App* r) {
  auto* server =
      add(r, "server", "Run the daemon in the foreground (what the background service runs)",
          CommandId::kServer);
  server->group("");
  add_port(server, "[default: 38787]", true, false);
  leaves[server].port_default = true;

  auto* start = add(r, "start",
                    "Set it up to run in the background and start it. Pair your phone after with "
                    "`pair`",
                    CommandId::kStart);
  fmt->long_pages[start] = std::string(tree_text::kStartLong);
  add_port(start, "The port to serve on (default: the one it already uses, else 38787)", false,
           false);
  set_examples(start, {{"quarlo start", ""}, {"quarlo start --port 38788", "# another port"}});

  add(r, "stop",
      "Stop it, and keep it off — also after a restart — until `start`. Your sessions keep "
      "running",
      CommandId::kStop);

  auto* update = add(r, "update",
                     "Install the newest version, signed and checked, and go back if it does not "
                     "start",
                     CommandId::kUpdate);
  fmt->long_pages[update] = std::string(tree_text::kUpdateLong);
  update->add_flag("--check", cmd.check, "Only say whether an update is available");
  update
      ->add_flag("--ask", cmd.ask,
                 "Check, then ask before installing (the menus' one Update entry)")
      ->group("");
  add_port(update, "", true, true);

  auto* uninstall = add(r, "uninstall",
                        "Remove quarlo from this computer: it stops, your sessions end and the "
                        "program is deleted",
                        CommandId::kUninstall);
  fmt->long_pages[uninstall] = std::string(tree_text::kUninstallLong);
  uninstall->add_flag("-y,--yes", cmd.yes, "Do not ask first");
  uninstall->add_flag("--forget-devices", cmd.forget_devices,
                      "Also forget every paired phone and this computer's pairing");
  uninstall
      ->add_flag("--purge", cmd.purge,
                 "Old flag: removing the program is now what `uninstall` always does")
      ->group("");
  set_examples(uninstall,
               {{"quarlo uninstall", ""},
                {"quarlo uninstall --yes --forget-devices", "# remove everything, no question"}});

  struct OldName {
    const char* name;
    const char* about;
    CommandId id;
    bool port;
  };
  for (const OldName& old : {
           OldName{"install", "Old name of `start`, kept so scripts keep working",
                   CommandId::kStart, true},
           OldName{"upgrade",
                   "Old name of `start` (it refreshed the service against this program), kept for "
                   "scripts",
                   CommandId::kStart, true},
           OldName{"enable", "Old name of `start`, kept so scripts keep working", CommandId::kStart,
                   true},
           OldName{"disable", "Old name of `stop`, kept so scripts keep working", CommandId::kStop,
                   false},
           OldName{"restart", "Restart it onto the installed program, kept so scripts keep working",
                   CommandId::kRestart, true},
       }) {
    auto* app = add(r, old.name, old.about, old.id);
    app->group("");
    if (old.port) add_port(app, "", false, false);
  }

  auto* status = add(r, "status",
                     "Show whether it is running, how many sessions are open and whether the "
                     "cloud is linked",
                     CommandId::kStatus);
  add_port(status, std::string(kPortAskHelp), true, false);
  set_examples(status, {{"quarlo status", ""}});
  add(r, "token", "Print the pairing token", CommandId::kToken);
  add(r, "notice", "Show the program's legal notice", CommandId::kNotice);
  add(r, "rotate-token", "Mint a NEW token, invalidating every existing session",
      CommandId::kRotateToken);

  auto* pair =
      add(r, "pair", "Pair a phone: show a QR code to scan with the quarlo app", CommandId::kPair);
  pair->alias("qr");
  fmt->long_pages[pair] = std::string(tree_text::kPairLong);
  add_pair_options(pair);
  add_port(pair, "", true, true);
  set_examples(pair, {{"quarlo pair", ""}, {"quarlo pair --no-qr", ""}});

  add(r, "sessions", "Old name of `session list`, kept so scripts keep working",
      CommandId::kSessionList)
      ->group("");
  auto* attach = add(r, "attach", "Old name of `session attach`, kept so scripts keep working",
                     CommandId::kSessionAttach);
  attach->group("");
  add_text(attach, "SESSION", cmd.session, "");

  // The attach client reads its own arguments (an id may begin with "-");
  // main hands them over before this parser runs. Here they are only kept.
  for (auto [name, about, id] :
       {std::tuple{"native-attach",
                   "Internal: open a session in this terminal through the attach client",
                   CommandId::kNativeAttach},
        std::tuple{"native-attach-guard",
                   "Internal helper of `native-attach`: restores the terminal if the client is "
                   "killed",
                   CommandId::kNativeAttachGuard}}) {
    auto* app = add(r, name, about, id);
    app->group("");
    app->set_help_flag();
    app->set_help_all_flag();
    app->prefix_command();
    app->allow_extras();
  }
}

void CommandTree::Impl::build_device(CLI::App* r) {
  auto* device =
      add_group(r, "device", "See, change or remove the phones paired with this computer",
                GroupRule::kShowHelp);
  auto device_arg = [this](CLI::App* app) {
    add_text(app, "DEVICE", cmd.device, std::string(kDeviceArgHelp))->required();
  };
  // A limit of the phone's own: `--only` a list, `--all` none; with neither,
  // the command shows it.
  auto limit = [&](const char* name, const char* about, CommandId id, const char* only_help,
                   const char* only_value, const char* all_help, const Examples& examples) {
    auto* app = add(device, name, about, id);
    device_arg(app);
    add_text(app, "--only", cmd.only, only_help, only_value);
    app->add_flag("--all", cmd.all, all_help);
    set_examples(app, examples);
  };

  add(device, "list", "List paired phones, with the short id the other commands take",
      CommandId::kDeviceList);

  auto* revoke = add(device, "revoke",
                     "Unpair a phone: it is disconnected now and can't reconnect without pairing "
                     "again",
                     CommandId::kDeviceRevoke);
  device_arg(revoke);

  auto* pair =
      add(device, "pair", "Pair a phone: the same as `quarlo pair`", CommandId::kDevicePair);
  add_pair_options(pair);

  auto* repair = add(device, "repair",
                     "Show a new code for a paired phone that lost its connection, to scan again",
                     CommandId::kDeviceRepair);
  repair->alias("reconnect");
  device_arg(repair);
  repair->add_flag("--no-qr", cmd.no_qr, std::string(kNoQrHelp));
  set_examples(repair, {{"quarlo device repair 3f2a9c1b", ""}});

  device_arg(add(device, "block",
                 "Block a phone for now: it is disconnected and can't connect until you unblock it",
                 CommandId::kDeviceBlock));
  device_arg(add(device, "unblock", "Let a blocked phone connect again — no new pairing needed",
                 CommandId::kDeviceUnblock));

  auto* rename =
      add(device, "rename", "Give a phone a new name — the one this computer and the app show",
          CommandId::kDeviceRename);
  device_arg(rename);
  add_text(rename, "NAME", cmd.name, "The new name (up to 64 characters)")->required();
  set_examples(rename, {{"quarlo device rename 3f2a9c1b \"Kitchen iPad\"", ""}});

  auto* role = add(device, "role", "Choose what a phone may do", CommandId::kDeviceRole);
  device_arg(role);
  add_text(role, "ROLE", cmd.role, "full, operate or view")->required();
  role->footer(access_levels_block());

  auto* show = add(device, "show",
                   "Show everything a phone may do and reach: access, permissions, folders, "
                   "sessions, agents",
                   CommandId::kDeviceShow);
  device_arg(show);
  set_examples(show, {{"quarlo device show 3f2a9c1b", ""}});

  for (auto [name, about, id] :
       {std::tuple{"allow", "Turn permissions on for a phone (see the list below)",
                   CommandId::kDeviceAllow},
        std::tuple{"deny", "Turn permissions off for a phone (see the list below)",
                   CommandId::kDeviceDeny}}) {
    auto* app = add(device, name, about, id);
    device_arg(app);
    app->add_option("PERMISSIONS", cmd.permissions, "One or more permissions, e.g. edit preview")
        ->required()
        ->type_name("");
    app->footer(permissions_block() +
                "\n\nExample:\n"
                "  quarlo device allow 3f2a9c1b edit preview\n"
                "  quarlo device deny 3f2a9c1b notifications");
  }

  auto* folders = add(device, "folders", "Limit the folders a phone may open, or show them",
                      CommandId::kDeviceFolders);
  device_arg(folders);
  auto* add_opt = add_list(folders, "--add", cmd.add,
                           "Let it open this folder (repeat for more). A relative folder is taken "
                           "from here",
                           "<FOLDER>");
  auto* remove_opt = add_list(folders, "--remove", cmd.remove,
                              "Stop letting it open this folder (repeat for more)", "<FOLDER>");
  folders
      ->add_flag("--all", cmd.all,
                 "Remove its own limit: it may open any folder this computer allows")
      ->excludes(add_opt)
      ->excludes(remove_opt);
  set_examples(folders, {{"quarlo device folders 3f2a9c1b", ""},
                         {"quarlo device folders 3f2a9c1b --add ~/code/app --add ./docs", ""},
                         {"quarlo device folders 3f2a9c1b --remove ~/code/app", ""},
                         {"quarlo device folders 3f2a9c1b --all", "# no limit of its own"}});

  limit("sessions", "Limit which sessions a phone may open, or show them",
        CommandId::kDeviceSessions, "Only these sessions (ids, separated by commas)", "<IDS>",
        "Every session",
        {{"quarlo device sessions 3f2a9c1b", ""},
         {"quarlo device sessions 3f2a9c1b --only build,api", ""},
         {"quarlo device sessions 3f2a9c1b --all", ""}});

  add(device, "lockouts", "Show whether pairing is blocked after too many failed attempts",
      CommandId::kDeviceLockouts);
  add(device, "unlock", "Clear a pairing lockout and let it try again", CommandId::kDeviceUnlock);

  limit("agents", "Limit which agents a phone may start, or show them", CommandId::kDeviceAgents,
        "Only these agents (separated by commas)", "<AGENTS>", "Any agent",
        {{"quarlo device agents 3f2a9c1b", ""},
         {"quarlo device agents 3f2a9c1b --only claude,shell", ""},
         {"quarlo device agents 3f2a9c1b --all", ""}});

  add_help_command(device);
  set_examples(device, {{"quarlo device list", ""},
                        {"quarlo device revoke 3f9a2c1e", ""},
                        {"quarlo device role 3f9a2c1e view", ""}});
}

void CommandTree::Impl::build_audit_and_config(CLI::App* r) {
  auto* audit = add_group(r, "audit",
                          "The audit trail: who did what, when — by day. The server's own log is "
                          "`logs`",
                          GroupRule::kOptional);
  leaves[audit].id = CommandId::kAuditDays;
  add_port(audit, "", true, true);
  add(audit, "days", "The days there is a record for, newest first", CommandId::kAuditDays);
  auto* show = add(audit, "show", "One day's entries, newest first (default: the latest day)",
                   CommandId::kAuditShow);
  add_text(show, "DAY", cmd.day, "The day, YYYY-MM-DD");
  add_text(show, "--session", cmd.session, "Only this session (its id)");
  add_text(show, "--action", cmd.action, "Only this action, e.g. \"file written\" or fs-write");
  add_text(show, "--search", cmd.search,
           "Only entries containing this text: who, the session or the details (any case)");
  show->add_option_function<std::string>(
          "--limit",
          [this](const std::string& v) { cmd.limit = *parse_unsigned<std::uint32_t>(v); },
          "At most this many entries (the latest ones)")
      ->type_name("<LIMIT>")
      ->check(number_check("a whole number from 0 to 4294967295", is_limit));
  auto* del = add(audit, "delete", "Delete one day's audit log. This cannot be undone",
                  CommandId::kAuditDelete);
  add_text(del, "DAY", cmd.day, "The day, YYYY-MM-DD")->required();
  del->add_flag("--yes", cmd.yes, "Don't ask first");

  auto* config = add_group(r, "config",
                           "This computer's settings: host label and audit log; the folders it "
                           "allows (read-only)",
                           GroupRule::kOptional);
  leaves[config].id = CommandId::kConfigShow;
  add_port(config, "", true, true);
  add(config, "show", "Show the settings", CommandId::kConfigShow);
  auto* name = add(config, "name",
                   "How this host identifies itself to paired phones (empty = the computer's own "
                   "name)",
                   CommandId::kConfigName);
  add_text(name, "LABEL", cmd.label, "")->required();
  auto* audit_switch = add(config, "audit", "Record who did what, when", CommandId::kConfigAudit);
  audit_switch
      ->add_option_function<std::string>(
          "STATE", [this](const std::string& v) { cmd.audit_on = v == "on"; }, "")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember({"on", "off"}));

  // The group's --port is also taken after a subcommand.
  for (auto* group : {audit, config}) {
    for (auto* sub : group->get_subcommands([](CLI::App*) { return true; })) {
      sub->fallthrough();
      leaves[sub].port = leaves[group].port;
      leaves[sub].port_env = true;
    }
    add_help_command(group);
  }
  set_examples(audit,
               {{"quarlo audit", "# the days there is a record for"},
                {"quarlo audit show", "# the latest day"},
                {"quarlo audit show 2026-10-15 --session build --action \"file written\"", ""},
                {"quarlo audit show 2026-10-15 --search notes.md", ""},
                {"quarlo audit delete 2026-10-01", ""}});
  set_examples(config, {{"quarlo config", ""},
                        {"quarlo config name \"Studio Mac\"", ""},
                        {"quarlo config name \"\"", "# back to the computer's own name"},
                        {"quarlo config audit off", ""}});
}

void CommandTree::Impl::build_support_cloud_remote(CLI::App* r) {
  auto* support = add_group(r, "support",
                            "Get help: send a support case or feedback, or print this computer's "
                            "details",
                            GroupRule::kSayRequired);
  auto* send = add(support, "send",
                   "Send a support case (or feedback with --feedback). Only what you write is "
                   "sent, with this version and the kind of computer — nothing from your sessions "
                   "or files",
                   CommandId::kSupportSend);
  add_text(send, "MESSAGE", cmd.message, "What happened (or your feedback)")->required();
  send->add_flag("--feedback", cmd.feedback, "This is feedback, not a problem");
  add_text(send, "--contact", cmd.contact, "How to reach you (optional)");
  auto* details = add(support, "details", "Print this computer's details for a support message",
                      CommandId::kSupportDetails);
  add_port(details, "", true, true);
  add_help_command(support);
  set_examples(
      support,
      {{"quarlo support send \"Sessions stop after an hour\" --contact you@example.com", ""},
       {"quarlo support send \"Love the new menu\" --feedback", ""},
       {"quarlo support details", ""}});

  auto* cloud = add_group(r, "cloud",
                          "Sign in to your cloud account (needed to reach this computer away from "
                          "home)",
                          GroupRule::kSayRequired);
  auto* login = add(cloud, "login", "Sign in: approve a code in your browser — no token to copy",
                    CommandId::kCloudLogin);
  add_text(login, "URL", cmd.url,
           "The cloud to link to (the website prints this command with its own address)");
  add_text(login, "--url", cmd.url, "Same as the positional URL", "<CLOUD_URL>");
  add_text(login, "--label", cmd.label,
           "The name this computer shows on the website (default: its host name)");
  auto* link =
      add(cloud, "link", "Bind this daemon to a cloud team with a server-link token (for scripts)",
          CommandId::kCloudLink);
  add_text(link, "URL", cmd.url, "")->required();
  add_text(link, "TOKEN", cmd.token, "")->required();
  add(cloud, "unlink",
      "Sign out: unlink this computer from your cloud account. Remote access stops; your phone "
      "still works on the same network",
      CommandId::kCloudUnlink)
      ->alias("logout");
  add(cloud, "status", "Show the state of the cloud link", CommandId::kCloudStatus);
  add_help_command(cloud);
  set_examples(
      cloud,
      {{"quarlo cloud login", ""}, {"quarlo cloud status", ""}, {"quarlo cloud logout", ""}});

  auto* remote =
      add_group(r, "remote", "Reach this computer away from home", GroupRule::kSayRequired);
  add(remote, "on", "Let your phone reach this computer from anywhere", CommandId::kRemoteOn);
  add(remote, "off", "Only reach this computer from your own network", CommandId::kRemoteOff);
  auto* status = add(remote, "status", "Show whether remote access is on and working",
                     CommandId::kRemoteStatus);
  add_port(status, std::string(kPortAskHelp), true, false);
  add_help_command(remote);
  set_examples(remote,
               {{"quarlo remote on", ""}, {"quarlo remote status", ""}, {"quarlo remote off", ""}});
}

CLI::App* CommandTree::Impl::add(CLI::App* parent, std::string name, std::string about,
                                 CommandId id) {
  auto* app = parent->add_subcommand(std::move(name), std::move(about));
  leaves[app] = Leaf{id};
  return app;
}

CLI::App* CommandTree::Impl::add_group(CLI::App* parent, std::string name, std::string about,
                                       GroupRule rule) {
  auto* app = parent->add_subcommand(std::move(name), std::move(about));
  groups[app] = rule;
  if (rule == GroupRule::kOptional) {
    app->require_subcommand(0, 1);
  } else {
    app->require_subcommand(1);
  }
  return app;
}

void CommandTree::Impl::add_help_command(CLI::App* group) {
  auto* help = group->add_subcommand("help", std::string(kHelpCommandAbout));
  help->add_option("COMMAND", help_words, "The command to show the help of");
  help_apps.insert(help);
}

CLI::Option* CommandTree::Impl::add_port(CLI::App* app, std::string help, bool env, bool hidden) {
  if (env) help += help.empty() ? "[env: PORT]" : " [env: PORT]";
  auto* opt = app->add_option_function<std::string>(
                     "--port", [this](const std::string& v) { cmd.port = parse_port(v); }, help)
                  ->type_name("<PORT>")
                  ->check(number_check(kPortKind, is_port));
  if (hidden) opt->group("");
  leaves[app].port = opt;
  leaves[app].port_env = env;
  return opt;
}

CLI::Option* CommandTree::Impl::add_text(CLI::App* app, std::string name,
                                         std::optional<std::string>& into, std::string help,
                                         std::string value_name) {
  const bool positional = !name.starts_with("-");
  if (value_name.empty() && !positional) {
    // "--name" shows its value as <NAME>.
    value_name = "<";
    for (char c : name.substr(2)) value_name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    value_name += ">";
  }
  auto* opt = app->add_option_function<std::string>(
      name, [&into](const std::string& v) { into = v; }, help);
  opt->type_name(positional ? "" : value_name);
  return opt;
}

CLI::Option* CommandTree::Impl::add_list(CLI::App* app, std::string name,
                                         std::vector<std::string>& into, std::string help,
                                         std::string value_name) {
  // One value per occurrence: `--folder a b` is a folder and an argument.
  return app->add_option(name, into, help)->type_name(value_name)->allow_extra_args(false);
}

void CommandTree::Impl::add_pair_options(CLI::App* app) {
  app->add_flag("--no-qr", cmd.no_qr, std::string(kNoQrHelp));
  add_text(app, "--name", cmd.name, std::string(kPairNameHelp));
  add_list(app, "--folder", cmd.folders, std::string(kPairFolderHelp), "<FOLDER>");
}

}  // namespace quarlo::cli
