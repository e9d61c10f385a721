// Allowed roots: the folders sessions and phones may reach.
//
// Two lists take part: the computer's own (QUARLO_ALLOWED_ROOTS and
// QUARLO_CWD_ROOT) and, per paired device, the device's `allowedRoots`. An
// empty computer list means no limit; an absent or empty device list adds no
// limit of its own. Roots are absolute folder texts compared byte for byte.
// Everything here is a pure function of its arguments, the environment and
// the file system: no state, no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

using Roots = std::vector<std::string>;
// A device's own list: nothing, or an empty list, adds no limit.
using DeviceRoots = std::optional<Roots>;

inline constexpr std::size_t kMaxSessionFolders = 8;
// Longest root text a client may send.
inline constexpr std::size_t kMaxRootTextBytes = 4096;

// What a caller may reach.
struct EffectiveRoots {
  bool unbounded = false;  // neither list limits anything
  Roots folders;           // empty when unbounded
  static constexpr auto json_fields() {
    return std::tuple{json::field("unbounded", &EffectiveRoots::unbounded),
                      json::field("folders", &EffectiveRoots::folders)};
  }
  bool operator==(const EffectiveRoots&) const = default;
};

// Why a folder could not be resolved. The session routes answer kOutside
// with 403, kFolderRequired with 400 and code "folder_required", the others
// with 400.
struct RootsError {
  enum class Kind { kNotAFolder, kOutside, kTooMany, kFolderRequired };
  Kind kind;
  std::string asked;  // the text asked for (kNotAFolder only)

  static RootsError not_a_folder(std::string text) { return {Kind::kNotAFolder, std::move(text)}; }
  static RootsError outside() { return {Kind::kOutside, {}}; }
  static RootsError too_many() { return {Kind::kTooMany, {}}; }
  static RootsError folder_required() { return {Kind::kFolderRequired, {}}; }

  std::string message() const;
  bool operator==(const RootsError&) const = default;
};

using FolderResult = Result<std::string, RootsError>;

// The computer's allowed roots, read from the environment on every call.
Roots allowed_roots_from_env();

bool path_within_root(std::string_view root, std::string_view path);
// Duplicates and roots lying inside another root of the list removed; the
// order of the rest kept.
Roots outermost_roots(const Roots& roots);
EffectiveRoots effective_roots(const Roots& computer, const DeviceRoots& device);

// An existing folder, made canonical, inside both lists.
FolderResult resolve_folder(std::string_view text, const Roots& computer,
                            const DeviceRoots& device, const std::string& home);
// The folder a new session starts in; an empty text picks the first root of
// the narrower list, but never a root that holds the home folder.
FolderResult resolve_session_folder(std::string_view text, const DeviceRoots& device);
// The folders of a new session (at most kMaxSessionFolders); with none asked
// for, the working folder.
Result<Roots, RootsError> normalize_session_roots(const std::vector<std::string>& requested,
                                                  std::string_view working_folder,
                                                  const DeviceRoots& device);

// Indexes of the session folders a device may see.
std::vector<std::size_t> visible_root_indexes(const Roots& session_folders, const Roots& computer,
                                              const DeviceRoots& device);

// One short label per folder, all different: /a/src and /b/src give src and src-2.
std::vector<std::string> root_labels(const Roots& folders);
std::string replace_chars_with_dash(std::string_view text, char a, char b);

// A client path "/<label>/<relative path>" split against a session's labels.
struct RootPathTop {
  bool operator==(const RootPathTop&) const = default;
};
struct RootPathUnknownLabel {
  bool operator==(const RootPathUnknownLabel&) const = default;
};
struct RootPathIn {
  std::size_t index = 0;
  std::string relative;
  bool operator==(const RootPathIn&) const = default;
};
using RootPath = std::variant<RootPathTop, RootPathUnknownLabel, RootPathIn>;
RootPath split_root_path(const std::vector<std::string>& labels, std::string_view client_path);

// A root list sent by a client: null gives nothing (no limit), an array of
// root texts the normalised list, anything else the error text.
Result<DeviceRoots> parse_roots_list(const json::Json& value);
bool is_root_path_text(std::string_view text);

// The folder browser's listing.
struct FolderEntry {
  std::string name;
  std::string path;
  bool operator==(const FolderEntry&) const = default;
};
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FolderEntry> entries;
};
enum class FolderChoicesFailure {
  kOutside,     // outside the allowed roots
  kMissing,     // inside the roots but not an existing folder
  kUnreadable,  // the folder cannot be read
};
using FolderChoices = std::variant<FolderListing, FolderChoicesFailure>;
FolderChoices list_folder_choices(std::string_view path, const Roots& computer,
                                  const DeviceRoots& device, const std::string& home,
                                  bool show_hidden);

// "~", "~/x", absolute and relative root texts made into absolute paths.
std::string expand_root_path(std::string_view text, std::string_view base);
// "." dropped, ".." applied, never above the root; no file system access.
std::string normalize_path_lexically(std::string_view path);
// Each item expanded against the home folder, made canonical when the folder
// exists, empty ones and duplicates dropped; input order kept.
Roots normalize_root_list(const std::vector<std::string>& items);

}  // namespace quarlo
