// `quarlo logs`: levels, classification, plain and filtered output over
// real files, the streamed reading checked against the whole-text rules,
// and the program itself (a fresh home, a bad level, a reader that leaves).
#include "commands/logs_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/lines.h"
#include "lib/utf8.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

TEST(LogLevels, ParsedAndClassified) {
  const std::pair<std::string, std::optional<LogLevel>> levels[] = {
      {"error", LogLevel::kError}, {"Errors", LogLevel::kError},   {"err", LogLevel::kError},
      {"ERRS", LogLevel::kError},  {" WARNINGS ", LogLevel::kWarn}, {"warn", LogLevel::kWarn},
      {"infos", LogLevel::kInfo},  {"INFO", LogLevel::kInfo},       {"x", std::nullopt},
      {"", std::nullopt},          {"warns s", std::nullopt},       {"debug", std::nullopt},
  };
  for (const auto& [text, want] : levels) EXPECT_EQ(parse_level(text), want) << text;

  struct Case {
    std::string line;
    bool from_error_file;
    LogLevel want;
  };
  const Case lines[] = {
      {"relay: connection refused", false, LogLevel::kError},
      {"PANIC in worker", false, LogLevel::kError},
      {"could NOT bind", true, LogLevel::kError},
      {"listening on 127.0.0.1:38787", true, LogLevel::kWarn},
      {"listening on 127.0.0.1:38787", false, LogLevel::kInfo},
      {"relay: Retrying in 5 s", false, LogLevel::kWarn},
      {"push: rate-limited", false, LogLevel::kWarn},
      {"warn and fatal together", false, LogLevel::kError},
      {"ВНИМАНИЕ", false, LogLevel::kInfo},
  };
  for (const auto& c : lines)
    EXPECT_EQ(classify_line(c.line, c.from_error_file), c.want) << c.line;
}

TEST(LogLevels, EntriesAreTheNonBlankLinesOfBothFiles) {
  const auto entries = collect_entries("a\r\n\n  \nrelay: retrying\n", "\nboom failed\nplain");
  const std::vector<LogEntry> want = {{LogLevel::kInfo, "a"},
                                      {LogLevel::kWarn, "relay: retrying"},
                                      {LogLevel::kError, "boom failed"},
                                      {LogLevel::kWarn, "plain"}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(last_lines(std::vector<int>{1, 2, 3}, 2), (std::vector<int>{2, 3}));
  EXPECT_EQ(last_lines(std::vector<int>{1, 2, 3}, 0), std::vector<int>{});
  EXPECT_EQ(last_lines(std::vector<int>{1, 2, 3}, 9), (std::vector<int>{1, 2, 3}));
}

class LogFiles : public testing::Test {
 protected:
  std::string run(const LogsRequest& request) {
    std::string out;
    write_logs(request, server_, errors_, [&](std::string_view s) { out.append(s); });
    return out;
  }
  LogsRequest with(std::uint64_t lines, std::optional<LogLevel> level = std::nullopt,
                   std::optional<std::string> grep = std::nullopt) {
    return LogsRequest{lines, level, std::move(grep)};
  }
  // 120 non-blank lines: every 40th mentions the relay with a warning word.
  static std::string numbered_log() {
    std::string log;
    for (int i = 1; i <= 120; ++i)
      log += i % 40 == 0 ? "relay: retrying " + std::to_string(i) + "\n"
                         : "line " + std::to_string(i) + "\n";
    return log;
  }

  test::TempDir dir_;
  std::string server_ = dir_.file("server.log");
  std::string errors_ = dir_.file("server.err.log");
};

TEST_F(LogFiles, PlainOutputIsTheLastLinesAndTheProblems) {
  EXPECT_EQ(run(with(50)), "no log at " + server_ + " yet\n");

  test::put_file(server_, "one\n\ntwo\r\nthree");
  // A missing error file prints no block.
  EXPECT_EQ(run(with(50)), "one\n\ntwo\nthree\n");
  EXPECT_EQ(run(with(2)), "two\nthree\n");
  EXPECT_EQ(run(with(0)), "");

  test::put_file(errors_, "\n  \nfirst problem\nsecond problem\n\n");
  EXPECT_EQ(run(with(3)),
            "\ntwo\nthree\n\nProblems reported:\nfirst problem\nsecond problem\n");
  EXPECT_EQ(run(with(1)), "three\n\nProblems reported:\nsecond problem\n");
  EXPECT_EQ(run(with(0)), "\nProblems reported:\n");

  test::put_file(errors_, "\n \n");
  EXPECT_EQ(run(with(1)), "three\n");

  // Bytes that are not UTF-8 show as U+FFFD; an empty log prints nothing.
  test::put_file(server_, "ok\nbad \xFF\xFE end\n");
  EXPECT_EQ(run(with(5)), "ok\nbad \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  test::put_file(server_, "");
  EXPECT_EQ(run(with(5)), "");
  test::put_file(server_, "\n");
  EXPECT_EQ(run(with(5)), "\n");

  // Something else in the log's place is no log, and is never waited on.
  std::filesystem::remove(server_);
  ASSERT_EQ(::mkfifo(server_.c_str(), 0600), 0);
  EXPECT_EQ(run(with(5)), "no log at " + server_ + " yet\n");
  std::filesystem::remove(server_);
  std::filesystem::create_directory(server_);
  EXPECT_EQ(run(with(5, LogLevel::kWarn)), "no log at " + server_ + " yet\n");
}

TEST_F(LogFiles, FilteredOutputCountsAndShowsTheLastMatches) {
  test::put_file(server_, numbered_log());
  EXPECT_EQ(run(with(50, LogLevel::kWarn, "  Relay ")),
            "3 of 120 lines match (warnings · “Relay”)\n"
            "relay: retrying 40\nrelay: retrying 80\nrelay: retrying 120\n");
  EXPECT_EQ(run(with(2, LogLevel::kWarn, "relay")),
            "3 of 120 lines match (warnings · “relay”) · the last 2 shown\n"
            "relay: retrying 80\nrelay: retrying 120\n");
  EXPECT_EQ(run(with(0, std::nullopt, "relay")),
            "3 of 120 lines match (“relay”) · the last 0 shown\n");
  EXPECT_EQ(run(with(50, std::nullopt, "zzz")),
            "No matching lines (“zzz”) in 120 lines. Try other filters.\n");
  EXPECT_EQ(run(with(50, LogLevel::kError)),
            "No matching lines (errors) in 120 lines. Try other filters.\n");
  // A grep of blanks is no grep: the plain output.
  EXPECT_EQ(run(with(1, std::nullopt, "   ")), "relay: retrying 120\n");

  // The error file counts too; `--level warn` never shows its error lines.
  test::put_file(errors_, "relay: could not reach the hub\nrelay: slow\n\n");
  EXPECT_EQ(run(with(50, LogLevel::kWarn, "relay")),
            "4 of 122 lines match (warnings · “relay”)\n"
            "relay: retrying 40\nrelay: retrying 80\nrelay: retrying 120\nrelay: slow\n");
  EXPECT_EQ(run(with(50, LogLevel::kError)),
            "1 of 122 lines match (errors)\nrelay: could not reach the hub\n");
  EXPECT_EQ(run(with(50, LogLevel::kInfo, "line 11")),
            "11 of 122 lines match (info · “line 11”)\n"
            "line 11\nline 110\nline 111\nline 112\nline 113\nline 114\nline 115\nline 116\n"
            "line 117\nline 118\nline 119\n");
  // Matching ignores case beyond ASCII.
  test::put_file(server_, "ÉCHEC du relais\nautre\n");
  EXPECT_EQ(run(with(50, std::nullopt, "échec")),
            "1 of 4 lines match (“échec”)\nÉCHEC du relais\n");
}

// The whole-text rules, applied to the files read whole: what the streamed
// reading must print byte for byte.
std::string reference(const std::string& server, const std::string& errors,
                      const LogsRequest& r) {
  const std::string grep(trim_space(r.grep.value_or("")));
  std::string out;
  if (!r.level && grep.empty()) {
    for (const auto& l : last_lines(collect_lines(server), r.lines)) out += l + "\n";
    std::vector<std::string> problems;
    for (const auto& e : collect_entries("", errors)) problems.push_back(e.text);
    if (!problems.empty()) out += "\nProblems reported:\n";
    for (const auto& l : last_lines(problems, r.lines)) out += l + "\n";
    return out;
  }
  std::string wanted;
  for (char c : grep) wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto entries = collect_entries(server, errors);
  std::vector<std::string> matches;
  for (const auto& e : entries) {
    std::string lower;
    for (char c : e.text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (r.level && e.level != *r.level) continue;
    if (!grep.empty() && lower.find(wanted) == std::string::npos) continue;
    matches.push_back(e.text);
  }
  std::string description = r.level ? (*r.level == LogLevel::kWarn ? "warnings" : "errors") : "";
  if (!grep.empty()) description += (description.empty() ? "" : " · ") + ("“" + grep + "”");
  if (matches.empty())
    return "No matching lines (" + description + ") in " + std::to_string(entries.size()) +
           " lines. Try other filters.\n";
  const auto shown = last_lines(matches, r.lines);
  out = std::to_string(matches.size()) + " of " + std::to_string(entries.size()) +
        " lines match (" + description + ")";
  if (shown.size() < matches.size()) out += " · the last " + std::to_string(shown.size()) + " shown";
  out += "\n";
  for (const auto& l : shown) out += l + "\n";
  return out;
}

TEST_F(LogFiles, StreamedReadingMatchesTheWholeTextRules) {
  // Lines of many lengths (one of 3 MiB) so that lines and carriage returns
  // fall across every reading block, blank lines among them.
  std::string server, errors;
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 1000; };
  for (int i = 0; i < 20000; ++i) {
    const unsigned r = next();
    std::string line = r % 7 == 0 ? "" : "entry " + std::to_string(i) + " ";
    if (r % 5 == 0) line += "relay retrying";
    if (r % 11 == 0) line += "Error: failed";
    line += std::string(next(), r % 3 == 0 ? ' ' : 'x');
    server += line + (r % 4 == 0 ? "\r\n" : "\n");
    if (r % 9 == 0) errors += line + "\n";
  }
  server += std::string(3 << 20, 'y') + " relay\n" + "last without a line feed";
  test::put_file(server_, server);
  test::put_file(errors_, errors);
  for (const auto& r : {with(50), with(0), with(1), with(5000), with(100000),
                        with(50, LogLevel::kWarn), with(3, LogLevel::kError, "ENTRY 1"),
                        with(100000, std::nullopt, "relay"), with(7, std::nullopt, "zzz")}) {
    const std::string got = run(r);
    const std::string want = reference(server, errors, r);
    EXPECT_EQ(got.size(), want.size()) << r.lines << " " << r.grep.value_or("-");
    EXPECT_TRUE(got == want) << r.lines << " " << r.grep.value_or("-");
  }
}

TEST(LogsCommand, TheProgramReadsTheDataFolder) {
  test::TempHome home;
  const Env env = {{"HOME", home.path()}};
  auto fresh = test::run_quarlo({"logs"}, env);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, "no log at " + home.data_dir() + "/logs/server.log yet\n");

  auto bad = test::run_quarlo({"logs", "--level", "x"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "quarlo: --level is one of: error, warn, info\n");
  EXPECT_EQ(bad.out, "");

  std::string log;
  for (int i = 1; i <= 100000; ++i) log += "line " + std::to_string(i) + "\n";
  test::put_file(home.data_dir() + "/logs/server.log", log);
  test::put_file(home.data_dir() + "/logs/server.err.log", "relay: hub unreachable\n");
  auto filtered = test::run_quarlo({"logs", "--level", "WARNINGS", "--search", "hub"}, env);
  EXPECT_EQ(filtered.out,
            "1 of 100001 lines match (warnings · “hub”)\nrelay: hub unreachable\n");

  // A reader that leaves early ends the command quietly, with status 0.
  for (const std::string lines : {"50", "100000"}) {
    auto piped = test::run_process(
        {"/bin/bash", "-c", "\"$0\" logs --lines \"$1\" | head -1; exit \"${PIPESTATUS[0]}\"",
         test::quarlo_bin(), lines},
        env);
    EXPECT_EQ(piped.status, 0) << lines;
    EXPECT_EQ(piped.err, "") << lines;
    EXPECT_EQ(piped.out, "line " + std::to_string(100001 - std::stoi(lines)) + "\n") << lines;
  }
}

}  // namespace
}  // namespace quarlo::cli
