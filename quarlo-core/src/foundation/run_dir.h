// The run directory: the private folder that holds every session host's
// socket. Clients find a session's socket from its id alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo {

// Socket addresses hold 104 bytes including the terminating zero.
inline constexpr std::size_t kMaxSocketPathLen = 103;

struct RunDirEnv {
  std::string home;                   // HOME, required and not empty
  std::optional<std::string> tmpdir;  // TMPDIR when set and not empty
  std::uint32_t uid = 0;
};

// Nothing when HOME is unset or empty.
std::optional<RunDirEnv> run_dir_env();

// The 8 hex digits of the SHA-256 of the home path.
std::string home_hash(std::string_view home);

std::vector<std::string> run_dir_candidates(const RunDirEnv& env);

// The directory recorded in run.json, when it is an absolute path.
std::optional<std::string> run_json_dir(const std::string& home);

// <run dir>/h/<12 hex digits of the SHA-256 of the id>.sock
std::string session_socket_path(std::string_view run_dir, std::string_view session_id);
std::string session_socket_name(std::string_view session_id);
// The 12 lowercase hex digits of the first 6 bytes of the SHA-256 of the id:
// the stem of its socket, and its only name in the host event log.
std::string session_key(std::string_view session_id);

// A directory (not a link to one) owned by uid with mode exactly 0700.
bool is_private_dir(const std::string& path, std::uint32_t uid);
// Creates the folder when missing; an existing one is never repaired.
Status ensure_private_dir(const std::string& path, std::uint32_t uid);

// Reports the file-system type of a folder, or nothing when unknown.
using FsTypeProbe = std::function<std::optional<std::string>(const std::string&)>;
bool is_refused_fs_type(std::string_view type);

Result<std::string> prepare_run_dir(const RunDirEnv& env, std::string_view session_id);
Result<std::string> prepare_run_dir(const RunDirEnv& env, std::string_view session_id,
                                    const FsTypeProbe& probe);

std::optional<std::string> find_session_socket(const RunDirEnv& env,
                                               std::string_view session_id);

}  // namespace quarlo
