// The file operations behind the file routes: listing a folder, reading a
// file as text, sending an image's bytes, replacing a file's content and
// deleting a file, each inside one session folder.
//
// Every path goes through the path guard and every open through
// open_resolved, so a link or file swapped in after the check is never
// read, listed, written or removed. Synchronous, without state or locks;
// they run on the handler's thread of the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"
#include "server/error_reply.h"

namespace quarlo {

// Shown text and hashed files stop here; so do written contents and the
// current file of a conflict check.
inline constexpr std::size_t kTextLimit = 2097152;
// A zero byte this early makes a file binary.
inline constexpr std::size_t kBinaryWindow = 8192;
inline constexpr std::size_t kImageSniffBytes = 12;
inline constexpr std::size_t kImageLimit = 4194304;

// One directory entry of a listing, examined without following links (a
// link to a folder is a "file" with the link's own size and time).
struct Entry {
  std::string name;  // not UTF-8: one U+FFFD per maximal invalid subpart
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix milliseconds; 0 when unknown
  bool operator==(const Entry&) const = default;
};

// The entries of a folder inside `root`, directories first, then by name
// byte by byte; the data directory is never listed. NotFound for anything
// that cannot be opened as a folder.
Result<std::vector<Entry>, FileError> list_folder(std::string_view root, std::string_view path);

// The image type recognised from a file's first bytes, or nothing.
std::optional<std::string_view> sniff_image_type(std::string_view head);

struct TextFileRead {
  std::string path;                 // as the request named it
  std::uint64_t size = 0;           // from the file's metadata
  std::optional<std::string> hash;  // SHA-256 hex of the whole file, when it is at most 2 MiB
  bool binary = false;
  std::optional<std::string> mime;     // binary files that are images
  std::optional<std::string> content;  // text files: the first 2 MiB, lossy UTF-8
  bool truncated = false;
};
// Reads at most 2 MiB and one byte, whatever the file's size.
Result<TextFileRead, FileError> read_text_file(std::string_view root, std::string_view path);

struct ImageFile {
  std::string bytes;
  std::string mime;
};
Result<ImageFile, FileError> read_image_file(std::string_view root, std::string_view path);

struct WrittenFile {
  std::string hash;  // SHA-256 hex of the written content
  std::uint64_t size = 0;
};
// Replaces an existing file's content; with a base hash, only when the file
// still has it. The new content goes to a temporary file of a name no one
// else uses, which is flushed and renamed over the file inside the same
// folder descriptor, so concurrent writes never mix and a link planted
// beside the file redirects nothing.
Result<WrittenFile, FileError> write_file(std::string_view root, std::string_view path,
                                          bool allow_write, std::string_view content,
                                          const std::optional<std::string>& base_hash);

// Removes a file or link (never a link's target, never a folder); answers
// the removed entry's size.
Result<std::uint64_t, FileError> delete_file(std::string_view root, std::string_view path,
                                             bool allow_write);

// The JSON body of POST /fs/write. `baseHash` absent or null: no check.
struct FsWriteBody {
  std::string session;
  std::string path;
  std::string content;
  std::optional<std::string> baseHash;
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &FsWriteBody::session),
                      json::field("path", &FsWriteBody::path),
                      json::field("content", &FsWriteBody::content),
                      json::optional_field("baseHash", &FsWriteBody::baseHash)};
  }
};

}  // namespace quarlo
