#include "commands/logs_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

#include "app/cli_output.h"
#include "commands/commands.h"
#include "foundation/home.h"
#include "lib/fd.h"
#include "lib/lines.h"
#include "lib/lower_case.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

constexpr std::array<std::string_view, 11> kErrorWords = {
    "error",      "panic",    "fatal",    "failed",    "could not", "cannot",
    "can't",      "unreadable", "refusing", "refused", "not valid"};
constexpr std::array<std::string_view, 9> kWarningWords = {
    "warn",      "skipped",   "skipping",    "retrying",   "too old",
    "rate-limited", "suspended", "backing off", "unreachable"};

constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::size_t kOutputChunk = 1 << 16;

bool holds(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

bool holds_any(std::string_view lowered, auto const& words) {
  for (auto w : words)
    if (holds(lowered, w)) return true;
  return false;
}

LogLevel classify_lowered(std::string_view lowered, bool from_error_file) {
  if (holds_any(lowered, kErrorWords)) return LogLevel::kError;
  if (from_error_file || holds_any(lowered, kWarningWords)) return LogLevel::kWarn;
  return LogLevel::kInfo;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "errors";
    case LogLevel::kWarn: return "warnings";
    case LogLevel::kInfo: return "info";
  }
  return "info";
}

bool is_blank(std::string_view line) {
  // Most lines begin with a printable ASCII character: no decoding needed.
  if (!line.empty()) {
    const auto c = static_cast<unsigned char>(line.front());
    if (c > 0x20 && c < 0x7F) return false;
  }
  return trim_space(line).empty();
}

// The line in ASCII lower case into `out`; false (and `out` unfinished) at
// the first byte that is not ASCII.
bool ascii_lower_into(std::string_view line, std::string& out) {
  out.resize(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return true;
}

// The line as it is when it is UTF-8, else with U+FFFD for each bad
// sequence; `spare` holds the mended copy.
std::string_view shown_text(std::string_view line, std::string& spare) {
  if (is_valid_utf8(line)) return line;
  spare = utf8_lossy(line);
  return spare;
}

// A log file as it was when opened: its lines from a byte offset, streamed,
// and where its last lines begin. Growth while it is read is not followed.
class LogFile {
 public:
  explicit LogFile(const std::string& path)
      // Not blocking: a FIFO in the file's place must not hang the command.
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    struct stat st {};
    readable_ = fd_.valid() && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (readable_) size_ = static_cast<std::uint64_t>(st.st_size);
  }

  bool readable() const { return readable_; }

  // Calls f with each line from `from` on, split as for_each_line splits.
  template <class F>
  void each_line(std::uint64_t from, F&& f) {
    std::string block(kBlockBytes, '\0');
    std::string carry;  // a line that runs past the block read so far
    std::uint64_t pos = from;
    while (pos < size_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, size_ - pos));
      const ssize_t got = ::pread(fd_.get(), block.data(), want, static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // an error, or the file shrank meanwhile
      pos += static_cast<std::uint64_t>(got);
      std::string_view rest(block.data(), static_cast<std::size_t>(got));
      for (;;) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          carry.append(rest);
          break;
        }
        std::string_view line = rest.substr(0, nl);
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        carry.clear();
        rest.remove_prefix(nl + 1);
      }
    }
    // A last line without a line feed.
    if (!carry.empty()) {
      std::string_view line = carry;
      if (line.back() == '\r') line.remove_suffix(1);
      f(line);
    }
  }

  // Where the last `n` lines begin: just after the n-th line feed counted
  // back from the end (the file's final line feed ends a line, it starts
  // none), or 0 when the file has no more lines than that.
  std::uint64_t start_of_last(std::uint64_t n) {
    if (n == 0) return size_;
    std::string block(kBlockBytes, '\0');
    std::uint64_t pos = size_;
    std::uint64_t feeds = 0;
    while (pos > 0) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, pos));
      std::size_t done = 0;
      while (done < len) {
        const ssize_t got = ::pread(fd_.get(), block.data() + done, len - done,
                                    static_cast<off_t>(pos - len + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        done += static_cast<std::size_t>(got);
      }
      pos -= len;
      std::size_t scan = len;
      while (scan > 0) {
        const void* hit = ::memrchr(block.data(), '\n', scan);
        if (!hit) break;
        scan = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
        const std::uint64_t at = pos + scan;
        if (at + 1 == size_) continue;
        if (++feeds == n) return at + 1;
      }
    }
    return 0;
  }

 private:
  UniqueFd fd_;
  bool readable_ = false;
  std::uint64_t size_ = 0;
};

// Output gathered into chunks, so a long answer is written in few calls.
class Output {
 public:
  explicit Output(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  ~Output() { flush(); }
  void add(std::string_view text) {
    buf_.append(text);
    if (buf_.size() >= kOutputChunk) flush();
  }
  void line(std::string_view text) {
    add(text);
    add("\n");
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
};

// The last `n` texts pushed, oldest first; a full ring reuses the storage
// of the text it drops.
class Ring {
 public:
  explicit Ring(std::uint64_t n) : n_(n) {}
  void push(std::string_view text) {
    if (n_ == 0) return;
    if (items_.size() < n_) {
      items_.emplace_back(text);
      return;
    }
    std::string reused = std::move(items_.front());
    items_.pop_front();
    reused.assign(text);
    items_.push_back(std::move(reused));
  }
  const std::deque<std::string>& items() const { return items_; }

 private:
  std::uint64_t n_;
  std::deque<std::string> items_;
};

void write_plain(std::uint64_t n, LogFile& server, LogFile& errors, Output& out) {
  std::string spare;
  server.each_line(server.start_of_last(n),
                   [&](std::string_view line) { out.line(shown_text(line, spare)); });
  bool any = false;
  Ring problems(n);
  errors.each_line(0, [&](std::string_view line) {
    if (is_blank(line)) return;
    any = true;
    problems.push(shown_text(line, spare));
  });
  if (!any) return;
  out.add("\nProblems reported:\n");
  for (const auto& line : problems.items()) out.line(line);
}

void write_filtered(const LogsRequest& request, std::string_view grep, LogFile& server,
                    LogFile& errors, Output& out) {
  const std::string wanted = lower_case(grep);
  std::uint64_t total = 0;
  std::uint64_t matches = 0;
  Ring shown(request.lines);
  std::string spare;
  std::string lowered;
  auto take = [&](bool from_error_file) {
    return [&, from_error_file](std::string_view raw) {
      if (is_blank(raw)) return;
      ++total;
      // An ASCII line is its own text and needs no decoding to lower-case.
      std::string_view line = raw;
      if (!ascii_lower_into(raw, lowered)) {
        line = shown_text(raw, spare);
        lower_case_into(line, lowered);
      }
      if (!wanted.empty() && !holds(lowered, wanted)) return;
      if (request.level && classify_lowered(lowered, from_error_file) != *request.level) return;
      ++matches;
      shown.push(line);
    };
  };
  server.each_line(0, take(false));
  errors.each_line(0, take(true));

  std::string description;
  if (request.level) description = level_name(*request.level);
  if (!grep.empty()) {
    if (!description.empty()) description += " · ";
    description += "“" + std::string(grep) + "”";
  }
  if (matches == 0) {
    out.line("No matching lines (" + description + ") in " + std::to_string(total) +
             " lines. Try other filters.");
    return;
  }
  std::string header = std::to_string(matches) + " of " + std::to_string(total) +
                       " lines match (" + description + ")";
  const std::uint64_t count = shown.items().size();
  if (count < matches) header += " · the last " + std::to_string(count) + " shown";
  out.line(header);
  for (const auto& line : shown.items()) out.line(line);
}

}  // namespace

std::string server_log_path() { return logs_dir() + "/server.log"; }
std::string server_err_log_path() { return logs_dir() + "/server.err.log"; }

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string word = lower_case(trim_space(text));
  while (word.ends_with('s')) word.pop_back();
  if (word == "error" || word == "err") return LogLevel::kError;
  if (word == "warn" || word == "warning") return LogLevel::kWarn;
  if (word == "info") return LogLevel::kInfo;
  return std::nullopt;
}

LogLevel classify_line(std::string_view line, bool from_error_file) {
  return classify_lowered(lower_case(line), from_error_file);
}

std::vector<LogEntry> collect_entries(std::string_view server_log, std::string_view error_log) {
  std::vector<LogEntry> out;
  for (const bool from_error_file : {false, true}) {
    for_each_line(from_error_file ? error_log : server_log, [&](std::string_view line) {
      if (!is_blank(line))
        out.push_back(LogEntry{classify_line(line, from_error_file), std::string(line)});
    });
  }
  return out;
}

void write_logs(const LogsRequest& request, const std::string& server_log,
                const std::string& error_log, const std::function<void(std::string_view)>& sink) {
  Output out(sink);
  LogFile server(server_log);
  if (!server.readable()) {
    out.line("no log at " + server_log + " yet");
    return;
  }
  LogFile errors(error_log);  // one that cannot be read counts as empty
  const std::string_view grep = request.grep ? trim_space(*request.grep) : std::string_view();
  if (!request.level && grep.empty())
    write_plain(request.lines, server, errors, out);
  else
    write_filtered(request, grep, server, errors, out);
}

int run_logs_command(const Command& command) {
  LogsRequest request{command.lines, std::nullopt, command.grep};
  if (command.level) {
    request.level = parse_level(*command.level);
    if (!request.level) exit_with_error("--level is one of: error, warn, info");
  }
  write_logs(request, server_log_path(), server_err_log_path(),
             [](std::string_view text) { cli_out(text); });
  return kExitOk;
}

}  // namespace quarlo::cli
