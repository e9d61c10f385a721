// The inside of the command tree, shared by its builder
// (command_tree_build.cpp) and its parse (command_tree.cpp). Only those two
// include the parser's headers.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_tree.h"

namespace quarlo::cli {
namespace tree_detail {

using Examples = std::vector<std::pair<std::string_view, std::string_view>>;

// The parser's own rendering, with two changes: a blank line after the
// description, and a command's long page in place of its short line when
// the whole help (`--help`) was asked for.
class HelpFormatter : public CLI::Formatter {
 public:
  bool long_help = false;
  std::map<const CLI::App*, std::string> long_pages;

  std::string make_description(const CLI::App* app) const override {
    if (long_help) {
      auto it = long_pages.find(app);
      if (it != long_pages.end()) return it->second + "\n\n";
    }
    const std::string& d = app->get_description();
    return d.empty() ? std::string() : d + "\n\n";
  }
};

// What a command with subcommands does when none was given.
enum class GroupRule {
  kOptional,     // audit, config and the root run without one
  kShowHelp,     // session, device: their help on standard error
  kSayRequired,  // support, cloud, remote
};

struct Leaf {
  CommandId id = CommandId::kNone;
  CLI::Option* port = nullptr;  // the --port that serves this command
  bool port_env = false;        // an absent --port takes PORT
  bool port_default = false;    // and then 38787 (server)
};

// A value check that names what the value should have been.
CLI::Validator number_check(std::string_view what, bool (*ok)(std::string_view));
bool is_port(std::string_view v);
bool is_count(std::string_view v);
bool is_limit(std::string_view v);
inline constexpr std::string_view kPortKind = "a port (a whole number from 0 to 65535)";

// "quarlo session new": the command's words from the program name down.
std::string full_name(const CLI::App* app);

}  // namespace tree_detail

struct CommandTree::Impl {
  Impl(bool managed, std::optional<std::string> port_env, std::string program);

  ParseOutcome parse(const std::vector<std::string>& args);
  std::string help_of(const CLI::App* app) const {
    return fmt->make_help(app, tree_detail::full_name(app), CLI::AppFormatMode::Normal);
  }
  ParseOutcome failure(std::string_view message, const CLI::App* app) const;
  const CLI::App* deepest_selected() const;
  ParseOutcome help_command(const CLI::App* help_app);
  ParseOutcome finish(const CLI::App* leaf_app);

  // Building.
  CLI::App* add(CLI::App* parent, std::string name, std::string about, CommandId id);
  CLI::App* add_group(CLI::App* parent, std::string name, std::string about,
                      tree_detail::GroupRule rule);
  void add_help_command(CLI::App* group);
  CLI::Option* add_port(CLI::App* app, std::string help, bool env, bool hidden);
  CLI::Option* add_text(CLI::App* app, std::string name, std::optional<std::string>& into,
                        std::string help, std::string value_name = {});
  CLI::Option* add_list(CLI::App* app, std::string name, std::vector<std::string>& into,
                        std::string help, std::string value_name);
  // What `pair` and `device pair` both take: --no-qr, --name, --folder.
  void add_pair_options(CLI::App* app);
  void set_examples(CLI::App* app, const tree_detail::Examples& lines) {
    app->footer(examples_block(lines));
  }

  void build_session(CLI::App* root);
  void build_service(CLI::App* root);
  void build_device(CLI::App* root);
  void build_audit_and_config(CLI::App* root);
  void build_support_cloud_remote(CLI::App* root);

  bool managed;
  std::optional<std::string> port_env;
  std::shared_ptr<tree_detail::HelpFormatter> fmt = std::make_shared<tree_detail::HelpFormatter>();
  CLI::App root;
  Command cmd;
  std::vector<std::string> help_words;
  std::map<const CLI::App*, tree_detail::Leaf> leaves;
  std::map<const CLI::App*, tree_detail::GroupRule> groups;
  std::set<const CLI::App*> help_apps;
};

}  // namespace quarlo::cli
