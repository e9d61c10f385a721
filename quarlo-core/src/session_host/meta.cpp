#include "session_host/meta.h"

#include "lib/session_id.h"
#include "lib/utf8.h"

namespace quarlo::session_host {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_root_text(const json::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= kMaxRootBytes && s.front() == '/' &&
         s.find('\0') == std::string::npos;
}

bool is_device_id(const json::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxDeviceIdLen && is_id_text(s);
}

bool all_of(const json::Json& arr, std::size_t max, bool (*pred)(const json::Json&)) {
  if (!arr.is_array() || arr.size() > max) return false;
  for (const auto& e : arr)
    if (!pred(e)) return false;
  return true;
}

}  // namespace

Result<std::string> validate_session_name(std::string_view text) {
  // Names arrive as JSON strings, so they are valid UTF-8.
  std::string_view name = trim_space(text);
  if (name.empty()) return fail("name must not be empty");
  auto cps = utf8_code_points(name);
  if (!cps) return fail("name must not contain control characters");
  if (cps->size() > kMaxSessionNameChars) return fail("name must be at most 64 characters");
  for (char32_t c : *cps)
    if (is_control(c)) return fail("name must not contain control characters");
  return std::string(name);
}

std::optional<json::Json> normalize_meta_value(std::string_view key, const json::Json& value) {
  if (key == "name") {
    if (!value.is_string()) return std::nullopt;
    auto name = validate_session_name(value.get_ref<const std::string&>());
    if (!name) return std::nullopt;
    return json::Json(*name);
  }
  if (key == "root") {
    if (!is_root_text(value)) return std::nullopt;
    return value;
  }
  if (key == "roots") {
    if (!all_of(value, kMaxRoots, is_root_text)) return std::nullopt;
    return value;
  }
  if (key == "devices") {
    if (value.is_null() || all_of(value, kMaxDevices, is_device_id)) return value;
    return std::nullopt;
  }
  if (key == "restored") {
    if (!value.is_boolean()) return std::nullopt;
    return value;
  }
  if (key == "devicesDeny") {
    if (value.is_null() || (value.is_boolean() && value.get<bool>())) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string encode_meta_frame(const protocol::MetaMap& meta) {
  json::Json obj = json::Json::object();
  for (const auto& [k, v] : meta) obj[k] = v;
  return protocol::encode_frame(protocol::FrameType::kMeta, json::dump(obj));
}

}  // namespace quarlo::session_host
