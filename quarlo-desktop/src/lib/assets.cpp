#include "quarlo-desktop/src/lib/assets.h"

#include <brotli/decode.h>

#include <cstdint>
#include <string>

namespace quarlo::desktop {
namespace {

const PageAsset* exact(std::span<const PageAsset> table, std::string_view key) {
  for (const auto& a : table)
    if (a.path == key) return &a;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const PageAsset* find_asset(std::span<const PageAsset> table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return exact(table, kEntryDocument);
  std::string key(path);
  if (key.back() == '/') key += "index.html";
  if (auto* a = exact(table, key)) return a;
  if (auto* a = exact(table, key + ".html")) return a;
  if (auto* a = exact(table, key + "/index.html")) return a;
  return exact(table, kEntryDocument);
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"},           {".css", "text/css"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"},
      {".json", "application/json"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (ends_with(path, t.extension)) return t.type;
  return "application/octet-stream";
}

Result<std::string> asset_bytes(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = asset.size;
  auto r = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &written,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
    return fail("page asset " + std::string(asset.path) + " does not decompress");
  return out;
}

Result<AssetAnswer> answer_asset(std::span<const PageAsset> table, std::string_view request_path) {
  const PageAsset* a = find_asset(table, request_path);
  if (!a) return fail("the page has no entry document");
  auto bytes = asset_bytes(*a);
  if (!bytes) return fail(bytes.error());
  AssetAnswer out;
  out.path = std::string(a->path);
  out.content_type = std::string(content_type_for(a->path));
  out.body = std::move(*bytes);
  out.headers = {{"Content-Type", out.content_type},
                 {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
  return out;
}

}  // namespace quarlo::desktop
