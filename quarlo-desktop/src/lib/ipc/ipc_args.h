// The arguments of one page command, and their readers.
//
// The page sends one JSON object of camelCase members (or, by mistake, raw
// bytes). It is read leniently: a member given twice keeps its last value,
// and the repeats inside each member's own object are noted, so that the
// one reader that refuses them (`PermissionsPatch`) can. Members a command
// does not read are ignored.
//
// Each reader takes the command's name, the argument's name and the
// payload, and yields the value, nothing (an optional argument not given),
// or the argument error the page gets:
//   "invalid args `{key}` for command `{command}`: {reason}"
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo::desktop {

class IpcPayload {
 public:
  // JSON text; text that does not parse counts as a payload that is no
  // object (so required arguments are missing).
  static IpcPayload from_json_text(std::string_view text);
  static IpcPayload raw_bytes();

  bool is_bytes() const { return bytes_; }
  // The member, or nothing when absent or when the payload is no object.
  const json::Json* member(std::string_view key) const;
  // The names given twice (or more) inside the member's own object, in the
  // order the repeats came; empty when none.
  const std::vector<std::string>& repeats_in(std::string_view key) const;

 private:
  bool bytes_ = false;
  json::Json value_;
  std::map<std::string, std::vector<std::string>, std::less<>> member_repeats_;
};

// The argument error text, with one of the reasons below.
std::string ipc_arg_error(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
using ArgResult = Result<T, std::string>;

// text / text?
ArgResult<std::string> read_text_arg(std::string_view command, std::string_view key, const IpcPayload& p);
ArgResult<std::optional<std::string>> read_opt_text_arg(std::string_view command, std::string_view key,
                                                        const IpcPayload& p);
// boolean / boolean?
ArgResult<bool> read_bool_arg(std::string_view command, std::string_view key, const IpcPayload& p);
ArgResult<std::optional<bool>> read_opt_bool_arg(std::string_view command, std::string_view key,
                                                 const IpcPayload& p);
// whole number? (0 to 4294967295)
ArgResult<std::optional<std::uint32_t>> read_opt_u32_arg(std::string_view command, std::string_view key,
                                                         const IpcPayload& p);
// number?: any JSON number, kept as given (7 stays 7, 2.5 stays 2.5)
ArgResult<std::optional<json::Json>> read_opt_number_arg(std::string_view command, std::string_view key,
                                                         const IpcPayload& p);
// text list?
ArgResult<std::optional<std::vector<std::string>>> read_opt_text_list_arg(std::string_view command,
                                                                          std::string_view key,
                                                                          const IpcPayload& p);
// any JSON: required, null accepted
ArgResult<json::Json> read_any_arg(std::string_view command, std::string_view key, const IpcPayload& p);

// One of the three permission lists of a patch: unchanged (not given),
// cleared (given as null) or set (given as a list, [] included).
struct ListPatch {
  bool given = false;
  std::optional<std::vector<std::string>> list;  // given: nothing clears
  bool operator==(const ListPatch&) const = default;
};

// A partial change of one device's permissions. `role` and the nine flags:
// absent or null is not given.
struct PermissionsPatch {
  std::optional<std::string> role;
  std::optional<bool> can_create;
  ListPatch allowed_sessions;
  ListPatch allowed_roots;
  ListPatch allowed_agents;
  std::optional<bool> can_write_files;
  std::optional<bool> can_git;
  std::optional<bool> can_capture;
  std::optional<bool> can_kill;
  std::optional<bool> can_preview;
  std::optional<bool> can_browse_files;
  std::optional<bool> can_read_history;
  std::optional<bool> can_push;
  bool operator==(const PermissionsPatch&) const = default;
};

// The patch from a JSON value: an object (unknown members ignored) or the
// list of its member values in the order above. The error is the reason
// alone ("invalid type: ..., expected ..."); `repeats` are the names given
// twice inside it, refused as "duplicate field `{name}`".
Result<PermissionsPatch> permissions_patch_from_json(const json::Json& value,
                                                     const std::vector<std::string>& repeats = {});

// PermissionsPatch (required).
ArgResult<PermissionsPatch> read_permissions_patch_arg(std::string_view command, std::string_view key,
                                                       const IpcPayload& p);

}  // namespace quarlo::desktop
