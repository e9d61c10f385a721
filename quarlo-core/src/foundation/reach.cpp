#include "foundation/reach.h"

#include <signal.h>

#include <limits>

#include "foundation/home.h"
#include "lib/files.h"

namespace quarlo {

Result<json::Json> load_config_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_object()) return fail("invalid type: " + json::describe(*parsed) + ", expected a map");
  return std::move(*parsed);
}

std::string write_json_pretty(const json::Json& object) { return json::dump_pretty(object); }

namespace {

std::optional<json::Json> read_json_file(const std::string& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse_strict(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Text, or null / absent for nothing; any other type makes the report bad.
bool read_optional_text(const json::Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool config_remote_switch() {
  auto j = read_json_file(config_json_path());
  if (!j || !j->is_object()) return false;
  auto it = j->find("remote");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

std::string remote_status_path() { return data_file("remote-status.json"); }

std::optional<RemoteStatusReport> load_remote_status() {
  auto j = read_json_file(remote_status_path());
  if (!j || !j->is_object()) return std::nullopt;
  RemoteStatusReport r;
  auto state = j->find("state");
  if (state == j->end() || !state->is_string()) return std::nullopt;
  r.state = state->get<std::string>();
  if (!read_optional_text(*j, "reason", r.reason) || !read_optional_text(*j, "hostname", r.hostname))
    return std::nullopt;
  if (auto pid = j->find("pid"); pid != j->end()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
    r.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  return r;
}

bool remote_access_connected() {
  auto report = load_remote_status();
  if (!report || report->state != "on" || report->pid == 0) return false;
  // Above the largest pid, kill() would read it as a process group.
  if (report->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only asks whether the process exists and may be signalled.
  return ::kill(static_cast<pid_t>(report->pid), 0) == 0;
}

}  // namespace quarlo
