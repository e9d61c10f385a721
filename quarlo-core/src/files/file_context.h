// The file request context: may this caller touch this session's files at
// all, which of the session's folders is meant, and what path inside it.
// Every file and git route calls it right after authentication, then passes
// the folder and path to the path guard (path_guard.h).
//
// A plain synchronous function without state or locks: it asks the session
// host (through AppState's session lookup and device pins), reads the
// allowed folders from the environment, and so sees every change of them
// from the next request on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/request_auth.h"
#include "server/error_reply.h"
#include "server/query.h"
#include "server/router.h"

namespace quarlo {

class AppState;

struct FileContext {
  // Admitted: one session folder, and the path inside it.
  struct Folder {
    std::string root;  // exactly as the session host reports it
    std::string path;
    bool operator==(const Folder&) const = default;
  };
  // Several folders and the path names none: the visible ones, in folder
  // order, with their labels.
  struct RootChoice {
    std::vector<std::string> folders;
    std::vector<std::string> labels;
    bool operator==(const RootChoice&) const = default;
  };
  struct BrowseDenied {
    bool operator==(const BrowseDenied&) const = default;
  };
  // Answered as if the session did not exist.
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };
  struct SessionDenied {
    bool operator==(const SessionDenied&) const = default;
  };
  struct OutsideRoots {
    bool operator==(const OutsideRoots&) const = default;
  };
  using Outcome = std::variant<Folder, RootChoice, BrowseDenied, Hidden, SessionDenied, OutsideRoots>;
  Outcome outcome;
  bool operator==(const FileContext&) const = default;
};

// The checks in their order: id and refusing set, pin, allowed sessions,
// canBrowseFiles, alive, folders, visibility, labels. A session host that
// cannot be asked makes the session Hidden.
FileContext file_request_context(const AppState& state, const AuthedCaller& caller,
                                 std::string_view session_id, std::string_view path);

// The reply to a refusal (BrowseDenied 403, Hidden 404, SessionDenied 403,
// OutsideRoots 403); nothing for Folder and RootChoice, which the route
// decides.
std::optional<ErrorReply> file_context_refusal(const FileContext& context);

// For routes that need one folder: the Folder, or the refusal's reply, with
// RootChoice answered 400 "path required".
std::variant<FileContext::Folder, ErrorReply> require_file_folder(const FileContext& context);

// A file route's query: the members it names, each at most once, with
// `session` required and `path` empty when absent.
struct FileQuery {
  std::string session;
  std::string path;
  QueryMembers members;
};
// The query, or the query reader's plain 400.
std::variant<FileQuery, HttpResponse> read_file_query(const Request& req,
                                                       std::initializer_list<std::string_view> names);

}  // namespace quarlo
