#include "lib/json_record.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

enum class Color { kRed, kDarkBlue };

struct Inner {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("cols", &Inner::cols), json::field("rows", &Inner::rows)};
  }
};

struct Outer {
  std::string name;
  Inner size;
  std::optional<std::string> note;
  bool flag = true;
  std::vector<std::int32_t> list;
  Color color = Color::kRed;
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Outer::name), json::field("size", &Outer::size),
                      json::skip_empty("note", &Outer::note),
                      json::optional_field("flag", &Outer::flag),
                      json::optional_field("list", &Outer::list),
                      json::optional_field("color", &Outer::color)};
  }
};

}  // namespace
}  // namespace quarlo

QUARLO_JSON_WORDS(quarlo::Color, {quarlo::Color::kRed, "red"},
                  {quarlo::Color::kDarkBlue, "dark_blue"});

namespace quarlo {
namespace {

TEST(JsonRecord, WritesMembersInDeclaredOrder) {
  Outer o{"x", {80, 24}, std::nullopt, false, {1, -2}, Color::kDarkBlue};
  EXPECT_EQ(json::encode(o),
            R"({"name":"x","size":{"cols":80,"rows":24},"flag":false,"list":[1,-2],"color":"dark_blue"})");
  o.note = "n";
  EXPECT_EQ(json::encode(o),
            R"({"name":"x","size":{"cols":80,"rows":24},"note":"n","flag":false,"list":[1,-2],"color":"dark_blue"})");
}

TEST(JsonRecord, ReadsAnyOrderArrayFormAndIgnoresUnknownMembers) {
  auto a = json::decode<Outer>(R"({"size":{"rows":24,"cols":80},"extra":[1,{}],"name":"x"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->size.cols, 80);
  EXPECT_EQ(a->size.rows, 24);
  EXPECT_TRUE(a->flag);  // default kept
  EXPECT_FALSE(a->note);

  auto b = json::decode<Outer>(R"(["x",[80,24],"n",false,[3],"red"])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->note, "n");
  EXPECT_FALSE(b->flag);
  EXPECT_EQ(b->list, std::vector<std::int32_t>{3});

  auto c = json::decode<Inner>(" [1,2] \n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->rows, 2);
}

TEST(JsonRecord, RefusalsNameTheMember) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"cols":1,"rows":2,"cols":3})", "duplicate field `cols`"},
      {R"({"cols":1})", "missing field `rows`"},
      {R"({"cols":2.0,"rows":2})", "invalid type: floating point `2.0`, expected u16"},
      {R"({"cols":"2","rows":2})", "invalid type: string \"2\", expected u16"},
      {R"({"cols":70000,"rows":2})", "invalid value: integer `70000`, expected u16"},
      {R"({"cols":-1,"rows":2})", "invalid value: integer `-1`, expected u16"},
      {R"({"cols":true,"rows":2})", "invalid type: boolean `true`, expected u16"},
      {R"([1])", "invalid length 1, expected 2 elements"},
      {R"([1,2,3])", "invalid length 3, expected 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected a record"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Inner>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A duplicate deep inside is still found; the same key in sibling objects is fine.
  auto d = json::decode<Outer>(R"({"name":"x","size":{"cols":1,"rows":2,"rows":3}})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "duplicate field `rows`");
  EXPECT_TRUE(json::decode<Outer>(R"({"name":"x","size":{"cols":1,"rows":2},"list":[],"e":{"rows":1}})"));
  auto e = json::decode<Outer>(R"({"name":"x","size":[1,2],"color":"blue"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "unknown variant `blue`, expected one of `red`, `dark_blue`");
}

TEST(JsonRecord, RefusesTrailingCharacters) {
  EXPECT_TRUE(json::decode<Inner>("{\"cols\":1,\"rows\":2}  \t\r\n"));
  for (const char* bad : {"{\"cols\":1,\"rows\":2}x", "{\"cols\":1,\"rows\":2}{}", "[1,2] 3", ""}) {
    EXPECT_FALSE(json::decode<Inner>(bad)) << bad;
  }
}

TEST(JsonRecord, OrderedReaderKeepsTextOrderAndTheSameRules) {
  auto doc = json::parse_strict_ordered(R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":"s"}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(json::dump(*doc), R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":"s"}})");
  // Moved into a sorted value, nothing is lost.
  EXPECT_EQ(json::dump(json::to_sorted(std::move(*doc))),
            R"({"a":{"c":"s","z":[1,{"x":3,"y":2}]},"b":1})");
  auto dup = json::parse_strict_ordered(R"({"a":{"k":1,"k":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `k`");
  EXPECT_FALSE(json::parse_strict_ordered("{} 1"));
}

TEST(JsonRecord, KeepsNumberKindsApart) {
  auto one = json::parse_strict("1");
  auto one_f = json::parse_strict("1.0");
  ASSERT_TRUE(one && one_f);
  EXPECT_TRUE(one->is_number_integer());
  EXPECT_TRUE(one_f->is_number_float());
  EXPECT_EQ(json::dump(*one_f), "1.0");
  double d = 0;
  json::Codec<double>::read(*one, d);
  EXPECT_EQ(d, 1.0);
  // Plain objects are written in ascending byte order of their keys.
  auto obj = json::parse_strict(R"({"b":1,"B":2,"a":{"z":1,"y":2}})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(json::dump(*obj), R"({"B":2,"a":{"y":2,"z":1},"b":1})");
}

struct Flags {
  bool on = false;
  std::optional<bool> maybe;
  static constexpr auto json_fields() {
    return std::tuple{json::skip_empty("on", &Flags::on), json::skip_empty("maybe", &Flags::maybe)};
  }
};

TEST(JsonRecord, SkipEmptyLeavesFalseOutButKeepsAKnownFalse) {
  EXPECT_EQ(json::encode(Flags{}), "{}");
  EXPECT_EQ(json::encode(Flags{true, std::nullopt}), R"({"on":true})");
  EXPECT_EQ(json::encode(Flags{false, false}), R"({"maybe":false})");
  auto f = json::decode<Flags>("{}");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->on);
}

TEST(JsonRecord, EnumerationsAlsoReadTheOneMemberObjectForm) {
  auto a = json::decode<Outer>(R"({"name":"x","size":[1,2],"color":{"dark_blue":null}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->color, Color::kDarkBlue);
  auto b = json::decode<Outer>(R"({"name":"x","size":[1,2],"color":{"dark_blue":{}}})");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid type: map, expected unit variant");
  auto c = json::decode<Outer>(R"({"name":"x","size":[1,2],"color":{"red":null,"dark_blue":null}})");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "invalid type: map, expected a word");
}

TEST(JsonRecord, RefusesNestingBeyondTheLimit) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(json::parse_strict(nested(json::kMaxJsonDepth, "[", "]")));
  EXPECT_TRUE(json::parse_strict(nested(json::kMaxJsonDepth, "{\"a\":", "}")));
  for (int depth : {json::kMaxJsonDepth + 1, 1000000}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
      auto r = json::parse_strict(nested(depth, open, close));
      ASSERT_FALSE(r) << depth << open;
      EXPECT_EQ(r.error(), "recursion limit exceeded");
    }
  }
  // Unclosed brackets fail the same way before the text ends.
  auto open_only = json::parse_strict(std::string(500000, '['));
  ASSERT_FALSE(open_only);
  EXPECT_EQ(open_only.error(), "recursion limit exceeded");
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

TEST(AppendJsonString, WritesWhatDumpWrites) {
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("quote \" and \\ slash /"),
        std::string("\b\f\n\r\t"), std::string("\x01\x1f\x7f", 3), std::string("a\0b", 3),
        std::string("\u00e9\u20ac\U0001F600"), std::string("</script>")}) {
    std::string out = "prefix:";
    json::append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + json::dump(json::Json(text))) << text;
  }
}

// The writer skips plain text sixteen bytes at a time: a byte to escape at
// any place of a step, or in the tail after the last whole step, is found.
TEST(AppendJsonString, OneSpecialByteAnywhereInALongTextIsWrittenAsDumpWritesIt) {
  const std::string base = "The quick brown fox jumps over the lazy dog; 0123456789 - plain text.";
  for (const std::string& special :
       {std::string(1, '\0'), std::string("\x1f"), std::string("\""), std::string("\\"),
        std::string("\n"), std::string("\x7f"), std::string(" "), std::string("\u00e9"),
        std::string("\U0001F600")}) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string text = base.substr(0, at) + special + base.substr(at);
      std::string out;
      json::append_json_string(out, text);
      ASSERT_EQ(out, json::dump(json::Json(text))) << "special byte at " << at;
    }
  }
}

TEST(SameValue, KeepsNumberKindsApart) {
  auto j = [](const char* t) { return *json::parse_strict(t); };
  EXPECT_FALSE(json::same_value(j("1"), j("1.0")));
  EXPECT_TRUE(json::same_value(j("1"), json::Json(std::int64_t{1}))) << "integer kinds are one";
  EXPECT_TRUE(json::same_value(j("-2"), j("-2")));
  EXPECT_FALSE(json::same_value(j("-2"), j("2")));
  EXPECT_TRUE(json::same_value(j("2.5"), j("2.5")));
  EXPECT_FALSE(json::same_value(j("[1, 2]"), j("[1, 2.0]")));
  EXPECT_TRUE(json::same_value(j(R"({"a": [1, {"b": null}]})"), j(R"({"a": [1, {"b": null}]})")));
  EXPECT_FALSE(json::same_value(j(R"({"a": 1})"), j(R"({"b": 1})")));
  EXPECT_FALSE(json::same_value(j(R"({"a": 1})"), j(R"({"a": 1, "b": 2})")));
  EXPECT_FALSE(json::same_value(j("\"1\""), j("1")));
  EXPECT_FALSE(json::same_value(j("null"), j("false")));
}

}  // namespace
}  // namespace quarlo
