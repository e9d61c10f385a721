// The command tree of `quarlo`: every command and subcommand with its
// aliases, hidden commands, short help, long help page, options with their
// value names and kinds, and examples; the parse of a command line against
// it; and the command record the parse produces.
//
// The tree is built once per run. A parse never ends the process: it gives
// the command, or a text to print with the status to end with (help and
// version on standard output, status 0; every refusal on standard error,
// status 2, with the parser's message and the usage line).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"

namespace quarlo::cli {

// Hidden when this copy runs from the desktop application or a package.
inline constexpr std::array<std::string_view, 10> managed_hidden_commands = {
    "server",  "install", "uninstall", "start",   "stop",
    "restart", "enable",  "disable",   "upgrade", "update"};

struct ParseOutcome {
  enum class Kind { kCommand, kHelp, kFailure };
  Kind kind = Kind::kCommand;
  Command command;   // kCommand
  std::string text;  // kHelp: for standard output; kFailure: for standard error
  int status() const;
};

class CommandTree {
 public:
  // `port_env` is the PORT variable as the run found it (read once, here).
  // `program_name` names the program in usage lines.
  CommandTree(bool managed, std::optional<std::string> port_env, std::string program_name);
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Parses a whole argument list, the program name first. One parse per tree.
  ParseOutcome parse(const std::vector<std::string>& args);
  // The root help, as `quarlo -h` prints it.
  std::string root_help();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<CommandTree> build_cli_command(bool managed, std::optional<std::string> port_env,
                                               std::string program_name = "quarlo");

// Builds the tree with PORT as given and parses `args` (program name first).
ParseOutcome parse_command_line(const std::vector<std::string>& args, bool managed,
                                const std::optional<std::string>& port_env);

// The root help's closing text: the getting-started text for a managed copy
// or not, a blank line and the legal notice.
std::string root_help_closing(bool managed);
std::string getting_started_text(bool managed);

// "Example:" or "Examples:" and the lines indented by two blanks, comments
// lined up three blanks after the longest command.
std::string examples_block(const std::vector<std::pair<std::string_view, std::string_view>>& lines);

}  // namespace quarlo::cli
