#include "app/command_tree.h"

#include "app/command_tree_impl.h"
#include "lib/numbers.h"
#include "lib/utf8.h"
#include "server/listen.h"

namespace quarlo::cli {

namespace tree_detail {

CLI::Validator number_check(std::string_view what, bool (*ok)(std::string_view)) {
  std::string tail(what);
  return CLI::Validator(
      [tail, ok](std::string& v) -> std::string {
        return ok(v) ? std::string() : "\"" + v + "\" is not " + tail;
      },
      "");
}

bool is_port(std::string_view v) { return parse_port(v).has_value(); }
bool is_count(std::string_view v) { return parse_unsigned<std::uint64_t>(v).has_value(); }
bool is_limit(std::string_view v) { return parse_unsigned<std::uint32_t>(v).has_value(); }

std::string full_name(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) names.push_back(app->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

}  // namespace tree_detail

using namespace tree_detail;

int ParseOutcome::status() const {
  switch (kind) {
    case Kind::kCommand:
    case Kind::kHelp:
      return 0;
    case Kind::kFailure:
      break;
  }
  return 2;
}

const CLI::App* CommandTree::Impl::deepest_selected() const {
  const CLI::App* app = &root;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

ParseOutcome CommandTree::Impl::failure(std::string_view message, const CLI::App* app) const {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kFailure;
  out.text = "error: " + std::string(message) + "\n\n" + fmt->make_usage(app, full_name(app)) +
             "\nFor more information, try '--help'.\n";
  return out;
}

ParseOutcome CommandTree::Impl::help_command(const CLI::App* help_app) {
  const CLI::App* target = help_app->get_parent();
  for (const auto& word : help_words) {
    auto found = const_cast<CLI::App*>(target)->get_subcommands(
        [&](CLI::App* sub) { return !sub->get_name().empty() && sub->check_name(word); });
    if (found.empty()) return failure("unrecognized subcommand '" + word + "'", help_app);
    target = found.front();
  }
  fmt->long_help = true;
  return ParseOutcome{ParseOutcome::Kind::kHelp, {}, help_of(target)};
}

ParseOutcome CommandTree::Impl::finish(const CLI::App* app) {
  auto it = leaves.find(app);
  if (it == leaves.end()) return failure("this command cannot run on its own", app);
  const Leaf& leaf = it->second;
  cmd.id = leaf.id;
  if (leaf.id == CommandId::kNativeAttach || leaf.id == CommandId::kNativeAttachGuard)
    cmd.rest = app->remaining();
  if (!cmd.port && leaf.port && leaf.port_env && port_env && !port_env->empty()) {
    cmd.port = parse_port(*port_env);
    if (!cmd.port)
      return failure(
          "the PORT variable, \"" + utf8_lossy(*port_env) + "\", is not " + std::string(kPortKind),
          app);
  }
  if (!cmd.port && leaf.port_default) cmd.port = kDefaultDaemonPort;
  return ParseOutcome{ParseOutcome::Kind::kCommand, cmd, {}};
}

ParseOutcome CommandTree::Impl::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!is_valid_utf8(args[i]))
      return failure("invalid UTF-8 was detected in one or more arguments", &root);
  // The parser takes the arguments in reverse order, without the program.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    root.parse(reversed);
  } catch (const CLI::CallForVersion& v) {
    return ParseOutcome{ParseOutcome::Kind::kHelp, {}, std::string(v.what()) + "\n"};
  } catch (const CLI::CallForAllHelp&) {
    fmt->long_help = true;
    return ParseOutcome{ParseOutcome::Kind::kHelp, {}, help_of(deepest_selected())};
  } catch (const CLI::CallForHelp&) {
    return ParseOutcome{ParseOutcome::Kind::kHelp, {}, help_of(deepest_selected())};
  } catch (const CLI::RequiredError& e) {
    const CLI::App* app = deepest_selected();
    auto group = groups.find(app);
    if (group == groups.end()) return failure(e.what(), app);
    auto extra = app->remaining(true);
    if (!extra.empty()) return failure("unrecognized subcommand '" + extra.front() + "'", app);
    if (group->second == GroupRule::kShowHelp)
      return ParseOutcome{ParseOutcome::Kind::kFailure, {}, help_of(app)};
    return failure("a subcommand is required but one was not provided", app);
  } catch (const CLI::ParseError& e) {
    return failure(e.what(), deepest_selected());
  }
  const CLI::App* app = deepest_selected();
  if (help_apps.contains(app)) return help_command(app);
  return finish(app);
}

CommandTree::CommandTree(bool managed, std::optional<std::string> port_env,
                         std::string program_name)
    : impl_(std::make_unique<Impl>(managed, std::move(port_env), std::move(program_name))) {}
CommandTree::~CommandTree() = default;

ParseOutcome CommandTree::parse(const std::vector<std::string>& args) { return impl_->parse(args); }
std::string CommandTree::root_help() { return impl_->help_of(&impl_->root); }

std::unique_ptr<CommandTree> build_cli_command(bool managed, std::optional<std::string> port_env,
                                               std::string program_name) {
  return std::make_unique<CommandTree>(managed, std::move(port_env), std::move(program_name));
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, bool managed,
                                const std::optional<std::string>& port_env) {
  return build_cli_command(managed, port_env)->parse(args);
}

}  // namespace quarlo::cli
