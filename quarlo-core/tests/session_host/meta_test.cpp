// The metadata and session-name rules: what a client may store, and the
// exact refusals the daemon's routes show to people.
#include "session_host/meta.h"

#include <gtest/gtest.h>

namespace quarlo::session_host {
namespace {

using json::Json;

TEST(SessionName, Rules) {
  EXPECT_EQ(*validate_session_name("  build box \t"), "build box");
  std::string two_byte_64;
  for (int i = 0; i < 64; ++i) two_byte_64 += "é";
  EXPECT_EQ(*validate_session_name(two_byte_64), two_byte_64);
  struct Bad {
    std::string text;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"", "name must not be empty"},
      {"   ", "name must not be empty"},
      {"\u2003\n", "name must not be empty"},
      {two_byte_64 + "é", "name must be at most 64 characters"},
      {std::string(65, 'a'), "name must be at most 64 characters"},
      {"a\tb", "name must not contain control characters"},
      {"a\u0085b", "name must not contain control characters"},
      {"a\x7f" "b", "name must not contain control characters"},
      {std::string("a\0b", 3), "name must not contain control characters"},
  };
  for (const auto& b : bad) {
    auto r = validate_session_name(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.message) << b.text;
  }
}

TEST(MetaValue, AcceptedAndRefused) {
  std::vector<Json> roots65(65, "/r");
  std::vector<Json> devices257(257, "d");
  struct Case {
    std::string key;
    Json value;
    std::optional<Json> stored;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"name", " hi ", Json("hi")},
      {"name", "   ", std::nullopt},
      {"name", nullptr, std::nullopt},
      {"name", 5, std::nullopt},
      {"root", "/work", Json("/work")},
      {"root", "work", std::nullopt},
      {"root", "", std::nullopt},
      {"root", "/" + std::string(4095, 'a'), Json("/" + std::string(4095, 'a'))},
      {"root", "/" + std::string(4096, 'a'), std::nullopt},
      {"root", std::string("/a\0b", 4), std::nullopt},
      {"roots", Json::array(), Json::array()},
      {"roots", Json::array({"/a", "/b"}), Json::array({"/a", "/b"})},
      {"roots", Json(roots65), std::nullopt},
      {"roots", Json::array({"/a", "b"}), std::nullopt},
      {"roots", nullptr, std::nullopt},
      {"devices", nullptr, Json(nullptr)},
      {"devices", Json::array(), Json::array()},
      {"devices", Json::array({"A-z_09"}), Json::array({"A-z_09"})},
      {"devices", Json(devices257), std::nullopt},
      {"devices", Json::array({std::string(128, 'd')}), Json::array({std::string(128, 'd')})},
      {"devices", Json::array({std::string(129, 'd')}), std::nullopt},
      {"devices", Json::array({"a.b"}), std::nullopt},
      {"devices", Json::array({""}), std::nullopt},
      {"devices", "d1", std::nullopt},
      {"restored", true, Json(true)},
      {"restored", false, Json(false)},
      {"restored", "true", std::nullopt},
      {"devicesDeny", true, Json(true)},
      {"devicesDeny", nullptr, Json(nullptr)},
      {"devicesDeny", false, std::nullopt},
      {"agent", "shell", std::nullopt},
      {"createdAt", 1, std::nullopt},
      {"hostPid", 1, std::nullopt},
      {"exited", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_meta_value(c.key, c.value);
    EXPECT_EQ(got, c.stored) << c.key << " = " << c.value.dump().substr(0, 40);
  }
}

TEST(MetaFrame, SortedCompactObject) {
  protocol::MetaMap m;
  m["root"] = "/w";
  m["createdAt"] = 5;
  m["agent"] = "a";
  auto f = encode_meta_frame(m);
  EXPECT_EQ(f.substr(5), R"({"agent":"a","createdAt":5,"root":"/w"})");
  EXPECT_EQ(static_cast<unsigned char>(f[4]), 0x85);
}

}  // namespace
}  // namespace quarlo::session_host
