#include "files/file_context.h"

#include <algorithm>

#include "foundation/roots.h"
#include "lib/session_id.h"
#include "server/app_state.h"

namespace quarlo {

FileContext file_request_context(const AppState& state, const AuthedCaller& caller,
                                 std::string_view session_id, std::string_view path) {
  using C = FileContext;
  // Without session management no session exists.
  if (!state.device_pins || !state.session_lookup) return {C::Hidden{}};
  const auto& pins = *state.device_pins;
  // The id is checked before anything asks a session host about it.
  if (!is_valid_session_id(session_id) || pins.session_refuses_all_devices(session_id))
    return {C::Hidden{}};
  // The pin, whether it is alive and its folders: one question to its host,
  // asked afresh for every request.
  auto host = state.session_lookup->pin_and_live_roots(session_id, caller.device_id);
  if (!host.admitted) return {C::Hidden{}};
  const auto& p = caller.permissions;
  if (!list_allows(p.allowedSessions, session_id)) return {C::SessionDenied{}};
  if (!p.canBrowseFiles) return {C::BrowseDenied{}};
  // A session that is not alive, or whose host cannot be asked, is not there.
  auto& folders = host.live_roots;
  if (!folders || folders->empty()) return {C::Hidden{}};

  const auto labels = root_labels(*folders);
  const auto visible = visible_root_indexes(*folders, allowed_roots_from_env(), p.allowedRoots);
  if (visible.empty()) return {C::OutsideRoots{}};
  if (folders->size() == 1) return {C::Folder{folders->front(), std::string(path)}};

  auto split = split_root_path(labels, path);
  if (std::holds_alternative<RootPathTop>(split)) {
    C::RootChoice choice;
    for (auto i : visible) {
      choice.folders.push_back((*folders)[i]);
      choice.labels.push_back(labels[i]);
    }
    return {std::move(choice)};
  }
  if (std::holds_alternative<RootPathUnknownLabel>(split)) return {C::Hidden{}};
  auto& in = std::get<RootPathIn>(split);
  if (std::find(visible.begin(), visible.end(), in.index) == visible.end())
    return {C::OutsideRoots{}};
  return {C::Folder{(*folders)[in.index], std::move(in.relative)}};
}

std::optional<ErrorReply> file_context_refusal(const FileContext& context) {
  using C = FileContext;
  if (std::holds_alternative<C::BrowseDenied>(context.outcome))
    return role_not_permitted_reply(permission_label::kFileBrowsing);
  if (std::holds_alternative<C::Hidden>(context.outcome)) return not_found_reply();
  if (std::holds_alternative<C::SessionDenied>(context.outcome))
    return error_reply(403, "role: session not permitted");
  if (std::holds_alternative<C::OutsideRoots>(context.outcome)) return folder_outside_roots_reply();
  return std::nullopt;
}

std::variant<FileContext::Folder, ErrorReply> require_file_folder(const FileContext& context) {
  if (auto refused = file_context_refusal(context)) return *refused;
  if (const auto* folder = std::get_if<FileContext::Folder>(&context.outcome)) return *folder;
  return path_required_reply();
}

std::variant<FileQuery, HttpResponse> read_file_query(const Request& req,
                                                       std::initializer_list<std::string_view> names) {
  auto members = QueryMembers::read(req.query, names);
  if (!members) return query_refusal(members.error());
  auto session = members->text("session");
  if (!session) return query_refusal("missing field `session`");
  std::string path = members->text("path").value_or("");
  return FileQuery{std::move(*session), std::move(path), std::move(*members)};
}

}  // namespace quarlo
