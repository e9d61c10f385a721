#include "app/command_tree_texts.h"

#include "app/cli_text.h"
#include "app/command_tree.h"

namespace quarlo::cli {

std::string examples_block(
    const std::vector<std::pair<std::string_view, std::string_view>>& lines) {
  // Comments line up three blanks after the longest command that has one.
  std::size_t width = 0;
  for (const auto& [command, comment] : lines)
    if (!comment.empty()) width = std::max(width, scalar_count(command));
  std::string out = lines.size() == 1 ? "Example:" : "Examples:";
  for (const auto& [command, comment] : lines) {
    out += "\n  ";
    out += comment.empty() ? std::string(command)
                           : pad_right(command, width + 3) + std::string(comment);
  }
  return out;
}

std::string getting_started_text(bool managed) {
  using namespace tree_text;
  auto replace_leave = [](std::string_view text) {
    std::string out(text);
    for (auto at = out.find("{LEAVE}"); at != std::string::npos; at = out.find("{LEAVE}"))
      out.replace(at, 7, kLeaveKeys);
    return out;
  };
  auto line = [&](std::string_view lead, const StepLine& s) {
    std::string out(lead);
    out += s.command.empty() ? replace_leave(s.words)
                             : pad_right(s.words, 30) + std::string(s.command);
    return out + "\n";
  };
  std::string out = std::string(kAloneLine) + "\n\n";
  if (managed) out += std::string(kManagedParagraph) + "\n\n";
  out += std::string(kGettingStarted) + "\n";
  int number = 1;
  auto step = [&](const Step& s) {
    out += line("  " + std::to_string(number++) + ". ", s.line);
    for (const auto& under : s.under)
      if (!under.words.empty()) out += line("     ", under);
  };
  if (!managed) step(kSetUpStep);
  for (const auto& s : kCommonSteps) step(s);
  if (!managed) out += "\n" + std::string(kTurnOffLines) + "\n";
  out += "\n" + std::string(kClosingLines);
  return out;
}

std::string root_help_closing(bool managed) {
  return getting_started_text(managed) + "\n\n" + std::string(tree_text::kLegalNotice);
}

}  // namespace quarlo::cli
