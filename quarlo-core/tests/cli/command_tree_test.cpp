// The command tree: what it refuses, the command record it produces, and
// its help pages, parsed in-process (the program's own runs are in
// cli_test.cpp).
#include "app/command_tree.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "lib/version.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

struct Line {
  std::vector<std::string> words;
  std::optional<std::string> port_env;
  bool managed = false;
};

ParseOutcome parse(const Line& run) {
  std::vector<std::string> args{"quarlo"};
  args.insert(args.end(), run.words.begin(), run.words.end());
  return parse_command_line(args, run.managed, run.port_env);
}

std::string describe(const Line& run) {
  std::string out = run.port_env ? "PORT=" + *run.port_env + " quarlo" : "quarlo";
  for (const auto& w : run.words) out += " " + w;
  return out;
}

Command parsed(const Line& run) {
  auto out = parse(run);
  EXPECT_EQ(out.kind, ParseOutcome::Kind::kCommand) << describe(run) << "\n" << out.text;
  return out.command;
}

std::string help_text(const Line& run) {
  auto out = parse(run);
  EXPECT_EQ(out.kind, ParseOutcome::Kind::kHelp) << describe(run) << "\n" << out.text;
  EXPECT_EQ(out.status(), 0);
  return out.text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands a help page lists, read from its "Subcommands:" block.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> out;
  bool in_list = false;
  for (const auto& line : lines_of(help)) {
    if (line == "Subcommands:") {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (line.empty()) break;
    std::string name = line.substr(2, line.find_first_of(", ", 2) - 2);
    out.push_back(name);
  }
  return out;
}

TEST(CommandTree, RefusesBadCommandLinesWithStatus2) {
  const std::vector<Line> refused = {
      {{"--bogus"}},
      {{"session-hosts"}},
      {{"Session-Host"}},
      {{"--no-tui", "session-host"}},
      {{"session"}},
      {{"device"}},
      {{"cloud"}},
      {{"support"}},
      {{"remote"}},
      {{"session", "quit"}},
      {{"session", "rename", "x"}},
      {{"config", "audit", "maybe"}},
      {{"logs", "--lines", "-1"}},
      {{"logs", "--lines", "ten"}},
      {{"audit", "show", "--limit", "4294967296"}},
      {{"device", "folders", "x", "--all", "--add", "y"}},
      {{"device", "folders", "x", "--remove", "y", "--all"}},
      {{"device", "allow", "x"}},
      {{"device", "deny", "x"}},
      {{"audit", "delete", "2026-10-01", "-y"}},
      {{"status", "--port", "65536"}},
      {{"status", "--port", "-1"}},
      {{"status", "--port", " 80"}},
      {{"status"}, "abc"},
      {{"status"}, "70000"},
      {{"server"}, "70000"},
      {{"server"}, "80a"},
      {{"remote", "status"}, "abc"},
      {{"audit", "show"}, "abc"},
      {{"\xff"}},
      {{"session", "list", "\xc3"}},
      {{"help", "bogus"}},
      {{"session", "bogus"}},
  };
  for (const auto& run : refused) {
    auto out = parse(run);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::kFailure) << describe(run);
    EXPECT_EQ(out.status(), 2) << describe(run);
    EXPECT_FALSE(out.text.empty()) << describe(run);
  }
}

TEST(CommandTree, RefusalsSayWhatWasWrong) {
  auto session = parse({{"session"}}).text;
  for (auto word : {"list", "new", "attach", "quit", "rename"})
    EXPECT_NE(session.find("  " + std::string(word)), std::string::npos) << word << "\n" << session;
  EXPECT_NE(parse({{"device"}}).text.find("  lockouts"), std::string::npos);
  for (auto group : {"cloud", "support", "remote"})
    EXPECT_NE(parse({{group}}).text.find("a subcommand is required but one was not provided"),
              std::string::npos)
        << group;
  auto state = parse({{"config", "audit", "maybe"}}).text;
  EXPECT_NE(state.find("on"), std::string::npos);
  EXPECT_NE(state.find("off"), std::string::npos);
  EXPECT_NE(parse({{"status"}, "abc"}).text.find("PORT"), std::string::npos);
  // The usage line names the command that refused.
  EXPECT_NE(parse({{"session", "quit"}}).text.find("Usage: quarlo session quit"),
            std::string::npos);
}

TEST(CommandTree, PortOptionsTakePortOnlyWhereMarked) {
  // start's --port has no PORT: a bad PORT does not matter there.
  auto start = parsed({{"start"}, "abc"});
  EXPECT_EQ(start.id, CommandId::kStart);
  EXPECT_EQ(start.port, std::nullopt);
  EXPECT_EQ(parsed({{"start", "--port", "+38788"}}).port, 38788);

  EXPECT_EQ(parsed({{"status"}, "+40001"}).port, 40001);
  EXPECT_EQ(parsed({{"status"}}).port, std::nullopt);
  EXPECT_EQ(parsed({{"status"}, ""}).port, std::nullopt);
  EXPECT_EQ(parsed({{"status", "--port", "0"}, "40001"}).port, 0);

  EXPECT_EQ(parsed({{"server"}}).port, 38787);
  EXPECT_EQ(parsed({{"server"}, "40000"}).port, 40000);
  EXPECT_EQ(parsed({{"server", "--port", "41000"}, "40000"}).port, 41000);

  // The group's port is taken before or after the subcommand, and from PORT.
  EXPECT_EQ(parsed({{"audit", "show", "--port", "40000"}}).port, 40000);
  EXPECT_EQ(parsed({{"audit", "--port", "40000", "show"}}).port, 40000);
  EXPECT_EQ(parsed({{"config", "show", "--port", "40000"}}).port, 40000);
  EXPECT_EQ(parsed({{"config"}, "40002"}).port, 40002);
  // Commands without a port option never take PORT.
  EXPECT_EQ(parsed({{"device", "list"}, "40000"}).port, std::nullopt);
}

TEST(CommandTree, SpellingsOfOneCommandGiveOneRecord) {
  struct Same {
    Line a, b;
  };
  const std::vector<Same> same = {
      {{{"logs", "--search", "relay"}}, {{"logs", "--grep", "relay"}}},
      {{{"uninstall", "-y"}}, {{"uninstall", "--yes"}}},
      {{{"sessions"}}, {{"session", "list"}}},
      {{{"session", "ls"}}, {{"session", "list"}}},
      {{{"attach", "x"}}, {{"session", "attach", "x"}}},
      {{{"session", "open", "x"}}, {{"session", "attach", "x"}}},
      {{{"attach"}}, {{"session", "attach"}}},
      {{{"session", "kill", "x"}}, {{"session", "quit", "x"}}},
      {{{"install"}}, {{"start"}}},
      {{{"upgrade", "--port", "5"}}, {{"start", "--port", "5"}}},
      {{{"enable"}}, {{"start"}}},
      {{{"disable"}}, {{"stop"}}},
      {{{"qr", "--no-qr"}}, {{"pair", "--no-qr"}}},
      {{{"device", "reconnect", "ab"}}, {{"device", "repair", "ab"}}},
      {{{"cloud", "logout"}}, {{"cloud", "unlink"}}},
      {{{"audit"}}, {{"audit", "days"}}},
      {{{"config"}}, {{"config", "show"}}},
  };
  for (const auto& [a, b] : same)
    EXPECT_EQ(parsed(a), parsed(b)) << describe(a) << " vs " << describe(b);
}

TEST(CommandTree, RecordsHoldTheValuesAsGiven) {
  auto logs = parsed({{"logs"}});
  EXPECT_EQ(logs.id, CommandId::kLogs);
  EXPECT_EQ(logs.lines, 50u);
  EXPECT_EQ(parsed({{"logs", "--lines", "+200"}}).lines, 200u);

  auto fresh = parsed({{"session", "new", "--folder", "b", "--name", "n", "--folder", "a",
                        "--folder", "b", "--device", "P", "--attach"}});
  EXPECT_EQ(fresh.id, CommandId::kSessionNew);
  EXPECT_EQ(fresh.folders, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(fresh.devices, (std::vector<std::string>{"P"}));
  EXPECT_EQ(fresh.name, "n");
  EXPECT_TRUE(fresh.attach);

  auto show = parsed({{"audit", "show", "2026-10-15", "--session", "build", "--action",
                       "file written", "--search", "notes.md", "--limit", "0"}});
  EXPECT_EQ(show.id, CommandId::kAuditShow);
  EXPECT_EQ(show.day, "2026-10-15");
  EXPECT_EQ(show.session, "build");
  EXPECT_EQ(show.action, "file written");
  EXPECT_EQ(show.search, "notes.md");
  EXPECT_EQ(show.limit, 0u);
  EXPECT_EQ(parsed({{"audit", "show", "--limit", "4294967295"}}).limit, 4294967295u);
  EXPECT_EQ(parsed({{"audit", "show"}}).limit, std::nullopt);

  EXPECT_EQ(parsed({{"config", "audit", "on"}}).audit_on, true);
  EXPECT_EQ(parsed({{"config", "audit", "off"}}).audit_on, false);
  // An empty label is a label: it resets the host name.
  EXPECT_EQ(parsed({{"config", "name", ""}}).label, "");

  auto allow = parsed({{"device", "allow", "3f", "edit", "CANPUSH"}});
  EXPECT_EQ(allow.id, CommandId::kDeviceAllow);
  EXPECT_EQ(allow.device, "3f");
  EXPECT_EQ(allow.permissions, (std::vector<std::string>{"edit", "CANPUSH"}));

  auto folders = parsed(
      {{"device", "folders", "3f", "--add", "./docs", "--remove", "~/x", "--add", "~/code"}});
  EXPECT_EQ(folders.add, (std::vector<std::string>{"./docs", "~/code"}));
  EXPECT_EQ(folders.remove, (std::vector<std::string>{"~/x"}));

  auto uninstall = parsed({{"uninstall", "--forget-devices", "--purge"}});
  EXPECT_TRUE(uninstall.forget_devices);
  EXPECT_TRUE(uninstall.purge);
  EXPECT_FALSE(uninstall.yes);

  auto login = parsed({{"cloud", "login", "--url", "http://x", "--label", "Mac"}});
  EXPECT_EQ(login.url, "http://x");
  EXPECT_EQ(login.label, "Mac");

  EXPECT_EQ(parsed({}).id, CommandId::kNone);
  EXPECT_TRUE(parsed({{"--no-tui"}}).no_tui);
  EXPECT_EQ(parsed({{"menu"}}).id, CommandId::kMenu);
}

TEST(CommandTree, VersionAndHelpGoToStandardOutput) {
  EXPECT_EQ(help_text({{"--version"}}), "quarlo " + std::string(kVersion) + "\n");
  EXPECT_EQ(help_text({{"-V"}}), help_text({{"--version"}}));
  // Help wins over what else is missing or wrong.
  EXPECT_NE(help_text({{"session", "quit", "--help"}}).find("Usage: quarlo session quit"),
            std::string::npos);
  EXPECT_NE(help_text({{"status", "-h"}, "abc"}).find("Usage: quarlo status"), std::string::npos);
  // `help` at every level.
  EXPECT_EQ(help_text({{"help", "session", "new"}}), help_text({{"session", "new", "--help"}}));
  EXPECT_EQ(help_text({{"session", "help", "new"}}), help_text({{"session", "new", "--help"}}));
  EXPECT_EQ(help_text({{"device", "help"}}), help_text({{"device", "--help"}}));
  EXPECT_EQ(help_text({{"help", "qr"}}), help_text({{"pair", "--help"}}));
}

TEST(CommandTree, HelpPages) {
  EXPECT_NE(help_text({{"session", "attach", "--help"}})
                .find("Open a session in this terminal. Leave it running with Ctrl-\\ twice."),
            std::string::npos);

  const std::string long_start = help_text({{"start", "--help"}});
  for (auto paragraph : {"Set quarlo up to run in the background, and start it.\n\n",
                         "The first time, it is set up to start by itself whenever this computer "
                         "starts; pair your phone afterwards with `quarlo pair`, when you're "
                         "ready. After that, `start` turns it back on after a `stop`, and running "
                         "it again while it runs changes nothing.\n\n",
                         "The standalone server package only; on a Mac the app starts it.\n"})
    EXPECT_NE(long_start.find(paragraph), std::string::npos) << paragraph;
  const std::string short_start = help_text({{"start", "-h"}});
  EXPECT_EQ(short_start.rfind(
                "Set it up to run in the background and start it. Pair your phone after with "
                "`pair`\n",
                0),
            0u)
      << short_start;
  EXPECT_EQ(short_start.find("Set quarlo up"), std::string::npos);
  EXPECT_EQ(short_start.find("The standalone server package"), std::string::npos);

  for (auto command : {"update", "uninstall", "pair", "doctor"}) {
    auto whole = help_text({{command, "--help"}});
    auto brief = help_text({{command, "-h"}});
    EXPECT_GT(whole.size(), brief.size()) << command;
  }

  const std::string role = help_text({{"device", "role", "--help"}});
  EXPECT_TRUE(
      role.ends_with("Access levels:\n"
                     "  full     everything: start and close sessions, change files, commit\n"
                     "  operate  type into sessions, but not start or close them or change files\n"
                     "  view     watch only: can't type or change anything\n"))
      << role;

  for (auto command : {"allow", "deny"}) {
    const std::string page = help_text({{"device", command, "--help"}});
    EXPECT_TRUE(
        page.ends_with("Permissions:\n"
                       "  start          Start new sessions        (full access only)\n"
                       "  edit           Edit files                (full access only)\n"
                       "  screen         See the screen            (full access only)\n"
                       "  close          Close sessions            (full access only)\n"
                       "  preview        Open web preview          (full access only)\n"
                       "  files          Browse files\n"
                       "  notifications  Receive notifications\n"
                       "\n"
                       "Example:\n"
                       "  quarlo device allow 3f2a9c1b edit preview\n"
                       "  quarlo device deny 3f2a9c1b notifications\n"))
        << page;
  }

  const std::string audit = help_text({{"audit", "--help"}});
  EXPECT_TRUE(std::regex_search(
      audit, std::regex("\n  quarlo audit {3,}# the days there is a record for\n")))
      << audit;
  EXPECT_TRUE(std::regex_search(audit, std::regex("\n  quarlo audit show {3,}# the latest day\n")))
      << audit;
  EXPECT_NE(audit.find("\n  quarlo audit delete 2026-10-01\n"), std::string::npos);
}

TEST(CommandTree, ExampleBlocks) {
  EXPECT_EQ(examples_block({{"quarlo status", ""}}), "Example:\n  quarlo status");
  EXPECT_EQ(examples_block({{"quarlo start", ""}, {"quarlo start --port 38788", "# another port"}}),
            "Examples:\n  quarlo start\n  quarlo start --port 38788   # another port");
}

TEST(CommandTree, RootHelpAndItsClosingTexts) {
  const std::string root = help_text({{"--help"}});
  for (auto text : {"Drive your terminal agents from your phone.",
                    "Run `quarlo` alone to manage everything full-screen (or add `--no-tui`).",
                    "Something wrong? `quarlo doctor` checks everything and says how to fix it.",
                    "More on any command: quarlo <command> --help", "Ctrl-\\ twice"})
    EXPECT_NE(root.find(text), std::string::npos) << text;
  EXPECT_EQ(root.find("{LEAVE}"), std::string::npos);
  EXPECT_EQ(help_text({{"-h"}}), root);

  const std::string plain =
      test::file_text(test::source_dir() + "/quarlo-core/tests/fixtures/cli/help_closing.txt");
  const std::string managed =
      test::file_text(test::source_dir() + "/quarlo-core/tests/fixtures/cli/help_closing_managed.txt");
  EXPECT_EQ(root_help_closing(false) + "\n", plain);
  EXPECT_EQ(root_help_closing(true) + "\n", managed);
  EXPECT_TRUE(root.ends_with(plain)) << root;
  EXPECT_TRUE(help_text({{"--help"}, std::nullopt, true}).ends_with(managed));
}

TEST(CommandTree, HiddenCommandsAreLeftOutOfTheHelpOnly) {
  const std::vector<std::string> always_hidden = {
      "server",  "install",  "upgrade", "enable",        "disable",
      "restart", "sessions", "attach",  "native-attach", "native-attach-guard"};
  const std::vector<std::string> managed_only = {"start", "stop", "update", "uninstall"};

  auto plain = listed_commands(help_text({{"--help"}}));
  ASSERT_FALSE(plain.empty());
  for (const auto& name : always_hidden)
    EXPECT_EQ(std::count(plain.begin(), plain.end(), name), 0) << name;
  for (const auto& name : managed_only)
    EXPECT_EQ(std::count(plain.begin(), plain.end(), name), 1) << name;

  auto managed = listed_commands(help_text({{"--help"}, std::nullopt, true}));
  for (const auto& name : always_hidden)
    EXPECT_EQ(std::count(managed.begin(), managed.end(), name), 0) << name;
  for (const auto& name : managed_only)
    EXPECT_EQ(std::count(managed.begin(), managed.end(), name), 0) << name;
  EXPECT_EQ(plain.size(), managed.size() + managed_only.size());

  // Hidden, yet accepted.
  EXPECT_EQ(parsed({{"start"}, std::nullopt, true}).id, CommandId::kStart);
  EXPECT_EQ(parsed({{"uninstall", "--yes"}, std::nullopt, true}).id, CommandId::kUninstall);
  EXPECT_EQ(parsed({{"server"}, std::nullopt, true}).id, CommandId::kServer);
  // Hidden options too.
  EXPECT_TRUE(parsed({{"update", "--ask"}}).ask);
  EXPECT_EQ(help_text({{"update", "--help"}}).find("--ask"), std::string::npos);
  EXPECT_EQ(parsed({{"pair", "--port", "7"}}).port, 7);
  EXPECT_EQ(help_text({{"pair", "--help"}}).find("--port"), std::string::npos);
}

}  // namespace
}  // namespace quarlo::cli
