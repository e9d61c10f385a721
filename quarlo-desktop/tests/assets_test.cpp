// The page's files as the program serves them.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarlo-desktop/src/lib/assets.h"

namespace quarlo::desktop {
namespace {

std::string compressed(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table of its own, with each file's text as its bytes.
struct Table {
  std::vector<std::string> packed;
  std::vector<PageAsset> assets;
  explicit Table(const std::vector<std::pair<std::string_view, std::string>>& files) {
    packed.reserve(files.size());
    for (const auto& [path, text] : files) {
      packed.push_back(compressed(text));
      assets.push_back({path, reinterpret_cast<const unsigned char*>(packed.back().data()),
                        packed.back().size(), text.size()});
    }
  }
};

std::string header(const AssetAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "(none)";
}

TEST(DesktopAssets, EveryBuiltFileDecompressesByteIdentical) {
  const std::filesystem::path dist(QUARLO_PAGE_DIST);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PageAsset* found = nullptr;
    for (const auto& a : page_assets())
      if (a.path == key) found = &a;
    ASSERT_NE(found, nullptr) << key << " is not in the program";
    auto got = asset_bytes(*found);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == want) << key << " differs from the built file";
  }
  EXPECT_GE(files, 4u);  // the entry document, the script, the stylesheet, the logo
  EXPECT_EQ(page_assets().size(), files);
}

TEST(DesktopAssets, LookUpFallsBackToPagesThenTheEntryDocument) {
  Table t({{"/index.html", "entry"}, {"/a.html", "page a"}, {"/b/index.html", "page b"}, {"/c.js", "script"}});
  const struct {
    std::string_view request, served;
  } cases[] = {
      {"/index.html", "/index.html"}, {"/", "/index.html"},         {"/a", "/a.html"},
      {"/a.html", "/a.html"},         {"/b", "/b/index.html"},      {"/b/", "/b/index.html"},
      {"/c", "/index.html"},          {"/x/y?z", "/index.html"},    {"/a?q=1#top", "/a.html"},
      {"/c.js", "/c.js"},             {"", "/index.html"},          {"relative", "/index.html"},
  };
  for (const auto& c : cases) {
    const PageAsset* a = find_asset(t.assets, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
  auto answer = answer_asset(t.assets, "/b");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "page b");
}

TEST(DesktopAssets, TypesFollowTheExtension) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"/assets/index.js", "text/javascript"}, {"/assets/index.css", "text/css"},
      {"/logo.png", "image/png"},              {"/index.html", "text/html; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(DesktopAssets, EveryAnswerCarriesTheTypeAndThePolicy) {
  const std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self'; script-src 'self'";
  std::vector<std::string> requests = {"/nowhere", "/x/y?z", "/"};
  for (const auto& a : page_assets()) requests.emplace_back(a.path);
  for (const auto& r : requests) {
    auto answer = answer_asset(page_assets(), r);
    ASSERT_TRUE(answer) << r << ": " << answer.error();
    EXPECT_EQ(header(*answer, "Content-Security-Policy"), policy) << r;
    EXPECT_EQ(header(*answer, "Content-Type"), content_type_for(answer->path)) << r;
    EXPECT_FALSE(answer->body.empty()) << r;
  }
  // The entry document answers what the table does not hold.
  auto miss = answer_asset(page_assets(), "/settings/devices");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->path, "/index.html");
  EXPECT_EQ(miss->content_type, "text/html; charset=utf-8");
  EXPECT_NE(miss->body.find("id=\"root\""), std::string::npos);
}

TEST(DesktopAssets, DamagedBytesFailInsteadOfAnsweringGarbage) {
  Table t(std::vector<std::pair<std::string_view, std::string>>{{"/index.html", std::string(2000, 'x')}});
  std::string broken = t.packed[0];
  broken.resize(broken.size() / 2);
  PageAsset cut = t.assets[0];
  cut.compressed = reinterpret_cast<const unsigned char*>(broken.data());
  cut.compressed_size = broken.size();
  EXPECT_FALSE(asset_bytes(cut));
  // A table without an entry document has nothing to fall back on.
  Table none(std::vector<std::pair<std::string_view, std::string>>{{"/a.html", "a"}});
  EXPECT_FALSE(answer_asset(none.assets, "/b"));
}

}  // namespace
}  // namespace quarlo::desktop
