// The page's files, built into the program Brotli-compressed and served to
// the window on `quarlo://app/`.
//
// A request path is looked up by its exact key, then with ".html" appended,
// then with "/index.html" appended; anything else is answered with the entry
// document, so the page's own routes load the page. Every answer carries its
// content type and the page's content security policy, which lets it reach
// only its own origin. The table is constant; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace quarlo::desktop {

// One file of the table (the build generates the table from the page's
// build folder).
struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index.js"
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // decompressed
};

// The program's own table.
std::span<const PageAsset> page_assets();

inline constexpr std::string_view kEntryDocument = "/index.html";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self'; script-src 'self'";

// The table entry a request path resolves to (its query and fragment are
// ignored); nothing only when the table has no entry document either.
const PageAsset* find_asset(std::span<const PageAsset> table, std::string_view request_path);

// The content type a file's extension implies.
std::string_view content_type_for(std::string_view path);

struct AssetAnswer {
  std::string path;  // the table key that answered
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // the policy and the type
};

// The decompressed file for a request path, with its headers; fails when the
// table has no entry for it or its bytes do not decompress whole.
Result<AssetAnswer> answer_asset(std::span<const PageAsset> table, std::string_view request_path);

// Decompresses one entry.
Result<std::string> asset_bytes(const PageAsset& asset);

}  // namespace quarlo::desktop
