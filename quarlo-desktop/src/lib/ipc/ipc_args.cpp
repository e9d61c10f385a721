#include "quarlo-desktop/src/lib/ipc/ipc_args.h"

#include <functional>
#include <set>

namespace quarlo::desktop {
namespace {

using json::Json;

struct TooDeep {};

// One open object or array while the payload is read.
struct Frame {
  bool object = false;
  std::set<std::string, std::less<>> keys;
  std::string last_key;
};

std::string missing(std::string_view command, std::string_view key) {
  return ipc_arg_error(command, key,
                       "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string bytes_given(std::string_view command, std::string_view key) {
  return ipc_arg_error(command, key,
                       "command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
}

std::string wrong_type(const Json& found, std::string_view wanted) {
  return "invalid type: " + json::describe(found) + ", expected " + std::string(wanted);
}

// The member as the reader meets it: the error for bytes, or the value
// (nothing when absent).
ArgResult<const Json*> find(std::string_view command, std::string_view key, const IpcPayload& p) {
  if (p.is_bytes()) return fail(bytes_given(command, key));
  return p.member(key);
}

// Reads an optional argument through the record layer's codec; null is
// not given.
template <class T>
ArgResult<std::optional<T>> read_optional(std::string_view command, std::string_view key, const IpcPayload& p) {
  auto found = find(command, key, p);
  if (!found) return fail(std::move(found).error());
  const Json* j = *found;
  if (!j || j->is_null()) return std::optional<T>{};
  auto v = json::from_json<T>(*j);
  if (!v) return fail(ipc_arg_error(command, key, v.error()));
  return std::optional<T>(std::move(*v));
}

template <class T>
ArgResult<T> read_required(std::string_view command, std::string_view key, const IpcPayload& p) {
  auto found = find(command, key, p);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(missing(command, key));
  auto v = json::from_json<T>(**found);
  if (!v) return fail(ipc_arg_error(command, key, v.error()));
  return std::move(*v);
}

Status read_flag(const Json& j, std::optional<bool>& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return fail(wrong_type(j, "a boolean"));
  out = j.get<bool>();
  return {};
}

Status read_role(const Json& j, std::optional<std::string>& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return fail(wrong_type(j, "a string"));
  out = j.get<std::string>();
  return {};
}

Status read_list(const Json& j, ListPatch& out) {
  out.given = true;
  if (j.is_null()) return {};
  auto list = json::from_json<std::vector<std::string>>(j);
  if (!list) return fail(std::move(list).error());
  out.list = std::move(*list);
  return {};
}

}  // namespace

IpcPayload IpcPayload::from_json_text(std::string_view text) {
  IpcPayload p;
  std::vector<Frame> stack;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (stack.size() >= static_cast<std::size_t>(json::kMaxJsonDepth)) throw TooDeep{};
        stack.push_back(Frame{ev == Json::parse_event_t::object_start, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (stack.empty()) break;
        std::string key = parsed.get<std::string>();
        Frame& f = stack.back();
        const bool repeated = !f.keys.insert(key).second;
        if (stack.size() == 1) {
          // A member given again replaces the earlier value, and with it
          // whatever that value's object repeated.
          p.member_repeats_.erase(key);
        } else if (repeated && stack.size() == 2 && stack[0].object && f.object) {
          p.member_repeats_[stack[0].last_key].push_back(key);
        }
        f.last_key = std::move(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // The last of a repeated member stays.
    p.value_ = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    p = IpcPayload{};
  } catch (const nlohmann::json::exception&) {
    p = IpcPayload{};
  }
  return p;
}

IpcPayload IpcPayload::raw_bytes() {
  IpcPayload p;
  p.bytes_ = true;
  return p;
}

const json::Json* IpcPayload::member(std::string_view key) const {
  if (bytes_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const std::vector<std::string>& IpcPayload::repeats_in(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = member_repeats_.find(key);
  return it == member_repeats_.end() ? kNone : it->second;
}

std::string ipc_arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

ArgResult<std::string> read_text_arg(std::string_view command, std::string_view key, const IpcPayload& p) {
  return read_required<std::string>(command, key, p);
}

ArgResult<std::optional<std::string>> read_opt_text_arg(std::string_view command, std::string_view key,
                                                        const IpcPayload& p) {
  return read_optional<std::string>(command, key, p);
}

ArgResult<bool> read_bool_arg(std::string_view command, std::string_view key, const IpcPayload& p) {
  return read_required<bool>(command, key, p);
}

ArgResult<std::optional<bool>> read_opt_bool_arg(std::string_view command, std::string_view key,
                                                 const IpcPayload& p) {
  return read_optional<bool>(command, key, p);
}

ArgResult<std::optional<std::uint32_t>> read_opt_u32_arg(std::string_view command, std::string_view key,
                                                         const IpcPayload& p) {
  return read_optional<std::uint32_t>(command, key, p);
}

ArgResult<std::optional<json::Json>> read_opt_number_arg(std::string_view command, std::string_view key,
                                                         const IpcPayload& p) {
  auto found = find(command, key, p);
  if (!found) return fail(std::move(found).error());
  const Json* j = *found;
  if (!j || j->is_null()) return std::optional<Json>{};
  if (!j->is_number()) return fail(ipc_arg_error(command, key, wrong_type(*j, "a number")));
  return std::optional<Json>(*j);
}

ArgResult<std::optional<std::vector<std::string>>> read_opt_text_list_arg(std::string_view command,
                                                                          std::string_view key,
                                                                          const IpcPayload& p) {
  return read_optional<std::vector<std::string>>(command, key, p);
}

ArgResult<json::Json> read_any_arg(std::string_view command, std::string_view key, const IpcPayload& p) {
  auto found = find(command, key, p);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(missing(command, key));
  return **found;
}

Result<PermissionsPatch> permissions_patch_from_json(const json::Json& value,
                                                     const std::vector<std::string>& repeats) {
  if (!value.is_object() && !value.is_array()) return fail(wrong_type(value, "struct PermissionsPatch"));
  if (!repeats.empty()) return fail("duplicate field `" + repeats.front() + "`");
  PermissionsPatch patch;
  using Reader = std::function<Status(const Json&)>;
  auto flag = [](std::optional<bool>& out) -> Reader { return [&out](const Json& j) { return read_flag(j, out); }; };
  auto list = [](ListPatch& out) -> Reader { return [&out](const Json& j) { return read_list(j, out); }; };
  const std::pair<const char*, Reader> fields[] = {
      {"role", [&patch](const Json& j) { return read_role(j, patch.role); }},
      {"canCreate", flag(patch.can_create)},
      {"allowedSessions", list(patch.allowed_sessions)},
      {"allowedRoots", list(patch.allowed_roots)},
      {"allowedAgents", list(patch.allowed_agents)},
      {"canWriteFiles", flag(patch.can_write_files)},
      {"canGit", flag(patch.can_git)},
      {"canCapture", flag(patch.can_capture)},
      {"canKill", flag(patch.can_kill)},
      {"canPreview", flag(patch.can_preview)},
      {"canBrowseFiles", flag(patch.can_browse_files)},
      {"canReadHistory", flag(patch.can_read_history)},
      {"canPush", flag(patch.can_push)},
  };
  constexpr std::size_t kFields = std::size(fields);
  if (value.is_array() && value.size() > kFields)
    return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::to_string(kFields) +
                " elements");
  for (std::size_t i = 0; i < kFields; ++i) {
    const Json* member = nullptr;
    if (value.is_array()) {
      if (i < value.size()) member = &value[i];
    } else if (auto it = value.find(fields[i].first); it != value.end()) {
      member = &*it;
    }
    if (!member) continue;
    if (auto st = fields[i].second(*member); !st) return fail(st.error());
  }
  return patch;
}

ArgResult<PermissionsPatch> read_permissions_patch_arg(std::string_view command, std::string_view key,
                                                       const IpcPayload& p) {
  auto found = find(command, key, p);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(missing(command, key));
  auto patch = permissions_patch_from_json(**found, p.repeats_in(key));
  if (!patch) return fail(ipc_arg_error(command, key, patch.error()));
  return std::move(*patch);
}

}  // namespace quarlo::desktop
