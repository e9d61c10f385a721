#include "foundation/roots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_limit(const DeviceRoots& device) { return device && !device->empty(); }

bool within_any(const Roots& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return path_within_root(r, path); });
}

// Inside the computer's list (when it limits) and the device's (when it limits).
bool within_both(std::string_view path, const Roots& computer, const DeviceRoots& device) {
  if (!computer.empty() && !within_any(computer, path)) return false;
  if (has_limit(device) && !within_any(*device, path)) return false;
  return true;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of a path, without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The last name of a path as the platform's path rules give it: trailing
// separators and "." ignored, nothing for "/" or a path ending in "..".
std::optional<std::string_view> last_name(std::string_view path) {
  auto names = path_components(path);
  if (names.empty() || names.back() == "..") return std::nullopt;
  return names.back();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The deepest existing ancestor of `path`, made canonical, with the names
// below it put back; nothing when no ancestor resolves.
std::optional<std::string> canonical_through_missing(const std::string& path) {
  std::vector<std::string> names;
  std::string cur = path;
  for (;;) {
    if (auto c = canonical_path(cur)) {
      std::string out = *c;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out = path_join(out, *it);
      return out;
    }
    auto name = last_name(cur);
    std::string parent = parent_path(cur);
    if (!name || parent == cur) return std::nullopt;
    names.emplace_back(*name);
    cur = parent;
  }
}

}  // namespace

std::string RootsError::message() const {
  switch (kind) {
    case Kind::kNotAFolder:
      return "folder does not exist: " + asked;
    case Kind::kOutside:
      return "folder is outside the allowed folders";
    case Kind::kTooMany:
      return "at most " + std::to_string(kMaxSessionFolders) + " folders per session";
    case Kind::kFolderRequired:
      break;
  }
  return "Choose a folder for this session.";
}

Roots allowed_roots_from_env() {
  const std::string home = home_dir();
  std::vector<std::string> items;
  for (const char* name : {"QUARLO_ALLOWED_ROOTS", "QUARLO_CWD_ROOT"}) {
    auto value = env_get(name);
    // A value that is not text counts as unset.
    if (!value || !is_valid_utf8(*value)) continue;
    std::string_view rest = *value;
    for (;;) {
      auto comma = rest.find(',');
      auto expanded = expand_root_path(rest.substr(0, comma), home);
      if (!expanded.empty()) items.push_back(std::move(expanded));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return normalize_root_list(items);
}

std::string expand_root_path(std::string_view text, std::string_view base) {
  auto t = trim_space(text);
  if (t.empty()) return {};
  if (t == "~") return home_dir();
  if (t.starts_with("~/") || t.starts_with("~\\")) return path_join(home_dir(), t.substr(2));
  if (t.front() == '/') return normalize_path_lexically(t);
  return normalize_path_lexically(path_join(base, t));
}

std::string normalize_path_lexically(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (auto c : path_components(path)) {
    if (c != "..") {
      kept.push_back(c);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out;
}

Roots normalize_root_list(const std::vector<std::string>& items) {
  const std::string home = home_dir();
  Roots out;
  for (const auto& item : items) {
    std::string expanded = expand_root_path(item, home);
    if (expanded.empty()) continue;
    std::string root = is_folder(expanded) ? canonical_path(expanded).value_or(expanded) : expanded;
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  return out;
}

bool path_within_root(std::string_view root, std::string_view path) {
  if (root.empty()) return true;
  while (root.size() > 1 && is_separator(root.back())) root.remove_suffix(1);
  if (path == root) return true;
  if (is_separator(root.back())) return path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

Roots outermost_roots(const Roots& roots) {
  Roots unique;
  for (const auto& r : roots)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  Roots out;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    bool inside_another = false;
    for (std::size_t j = 0; j < unique.size() && !inside_another; ++j) {
      if (j == i || !path_within_root(unique[j], unique[i])) continue;
      // "/a" and "/a/" hold each other; the first one written stays.
      inside_another = !path_within_root(unique[i], unique[j]) || j < i;
    }
    if (!inside_another) out.push_back(unique[i]);
  }
  return out;
}

EffectiveRoots effective_roots(const Roots& computer, const DeviceRoots& device) {
  if (computer.empty() && !has_limit(device)) return {true, {}};
  Roots kept;
  auto consider = [&](const std::string& candidate) {
    if (within_both(candidate, computer, device)) kept.push_back(candidate);
  };
  for (const auto& r : computer) consider(r);
  if (has_limit(device))
    for (const auto& r : *device) consider(r);
  return {false, outermost_roots(kept)};
}

FolderResult resolve_folder(std::string_view text, const Roots& computer,
                            const DeviceRoots& device, const std::string& home) {
  std::string expanded = expand_root_path(text, home);
  if (expanded.empty() || !is_folder(expanded))
    return fail(RootsError::not_a_folder(std::string(text)));
  std::string path = canonical_path(expanded).value_or(expanded);
  if (!within_both(path, computer, device)) return fail(RootsError::outside());
  return path;
}

FolderResult resolve_session_folder(std::string_view text, const DeviceRoots& device) {
  const std::string home = home_dir();
  const Roots computer = allowed_roots_from_env();
  auto trimmed = trim_space(text);
  if (!trimmed.empty()) return resolve_folder(trimmed, computer, device, home);
  if (computer.empty() && !has_limit(device)) return fail(RootsError::folder_required());
  const std::string& chosen = has_limit(device) ? device->front() : computer.front();
  if (!within_both(chosen, computer, device)) return fail(RootsError::outside());
  // A broad root such as / is never picked silently.
  if (path_within_root(chosen, canonical_path(home).value_or(home)))
    return fail(RootsError::folder_required());
  return chosen;
}

Result<Roots, RootsError> normalize_session_roots(const std::vector<std::string>& requested,
                                                  std::string_view working_folder,
                                                  const DeviceRoots& device) {
  std::vector<std::string_view> asked;
  for (const auto& r : requested)
    if (auto t = trim_space(r); !t.empty()) asked.push_back(t);
  if (asked.empty()) {
    auto folder = resolve_session_folder(working_folder, device);
    if (!folder) return fail(std::move(folder).error());
    return Roots{std::move(folder).value()};
  }
  if (asked.size() > kMaxSessionFolders) return fail(RootsError::too_many());
  Roots resolved;
  for (auto a : asked) {
    auto folder = resolve_session_folder(a, device);
    if (!folder) return fail(std::move(folder).error());
    resolved.push_back(std::move(folder).value());
  }
  return outermost_roots(resolved);
}

std::vector<std::size_t> visible_root_indexes(const Roots& session_folders, const Roots& computer,
                                              const DeviceRoots& device) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < session_folders.size(); ++i)
    if (within_both(session_folders[i], computer, device)) out.push_back(i);
  return out;
}

std::string replace_chars_with_dash(std::string_view text, char a, char b) {
  std::string out(text);
  for (auto& c : out)
    if (c == a || c == b) c = '-';
  return out;
}

std::vector<std::string> root_labels(const Roots& folders) {
  std::vector<std::string> labels;
  std::set<std::string> taken;
  for (const auto& folder : folders) {
    std::string label;
    if (auto name = last_name(folder)) label = replace_chars_with_dash(*name, '/', '\\');
    if (label.empty() || label == "." || label == "..") {
      auto t = trim_space(folder);
      bool drive = t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':' &&
                   std::all_of(t.begin() + 2, t.end(), is_separator);
      label = drive ? std::string(1, t[0]) : "root";
    }
    if (taken.count(label)) {
      for (std::size_t n = 2;; ++n) {
        std::string candidate = label + "-" + std::to_string(n);
        if (!taken.count(candidate)) {
          label = std::move(candidate);
          break;
        }
      }
    }
    taken.insert(label);
    labels.push_back(std::move(label));
  }
  return labels;
}

RootPath split_root_path(const std::vector<std::string>& labels, std::string_view client_path) {
  auto skip_separators = [&](std::size_t i) {
    while (i < client_path.size() && is_separator(client_path[i])) ++i;
    return i;
  };
  std::size_t begin = skip_separators(0);
  if (begin == client_path.size()) return RootPathTop{};
  std::size_t end = begin;
  while (end < client_path.size() && !is_separator(client_path[end])) ++end;
  auto label = client_path.substr(begin, end - begin);
  auto relative = client_path.substr(skip_separators(end));
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label) return RootPathIn{i, std::string(relative)};
  return RootPathUnknownLabel{};
}

Result<DeviceRoots> parse_roots_list(const json::Json& value) {
  static const std::string kShape = "allowedRoots must be null or an array of absolute paths";
  if (value.is_null()) return DeviceRoots{};
  if (!value.is_array()) return fail(kShape);
  std::vector<std::string> items;
  for (const auto& e : value) {
    if (!e.is_string()) return fail(kShape);
    const auto& s = e.get_ref<const std::string&>();
    if (s.size() > kMaxRootTextBytes || trim_space(s).empty() ||
        s.find_first_of("\n\r,") != std::string::npos)
      return fail(kShape);
    items.push_back(s);
  }
  for (const auto& s : items)
    if (!is_root_path_text(s)) return fail("\"" + s + "\" must be an absolute path (or ~/...)");
  return DeviceRoots{normalize_root_list(items)};
}

bool is_root_path_text(std::string_view text) {
  auto t = trim_space(text);
  if (t.empty() || t.data() != text.data()) return false;
  if (t.front() == '/' || t.front() == '~') return true;
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && is_separator(t[2]);
}

FolderChoices list_folder_choices(std::string_view path, const Roots& computer,
                                  const DeviceRoots& device, const std::string& home,
                                  bool show_hidden) {
  auto effective = effective_roots(computer, device);
  std::string start(trim_space(path));
  if (start.empty()) {
    if (effective.unbounded) {
      start = home;
    } else if (effective.folders.empty()) {
      return FolderChoicesFailure::kOutside;
    } else {
      start = effective.folders.front();
    }
  } else if (!effective.unbounded && effective.folders.empty()) {
    return FolderChoicesFailure::kOutside;
  }

  auto resolved = resolve_folder(start, computer, device, home);
  if (!resolved) {
    if (resolved.error().kind == RootsError::Kind::kOutside) return FolderChoicesFailure::kOutside;
    std::string expanded = expand_root_path(start, home);
    std::string where = canonical_through_missing(expanded).value_or(expanded);
    return within_both(where, computer, device) ? FolderChoicesFailure::kMissing
                                                : FolderChoicesFailure::kOutside;
  }

  FolderListing listing;
  listing.path = std::move(resolved).value();
  if (listing.path != "/") {
    std::string parent = parent_path(listing.path);
    if (parent != listing.path && within_both(parent, computer, device)) listing.parent = parent;
  }

  DIR* dir = ::opendir(listing.path.c_str());
  if (!dir) return FolderChoicesFailure::kUnreadable;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    if (name.front() == '.' && !show_hidden) continue;
    std::string full = path_join(listing.path, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    bool keep = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      auto target = canonical_path(full);
      keep = target && is_folder(*target) && within_both(*target, computer, device);
    }
    if (keep) listing.entries.push_back({std::string(name), std::move(full)});
  }
  ::closedir(dir);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) {
              auto la = ascii_lower(a.name), lb = ascii_lower(b.name);
              if (la != lb) return la < lb;
              return a.name < b.name;
            });
  return listing;
}

}  // namespace quarlo
