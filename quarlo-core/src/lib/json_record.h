// The one strict JSON record layer.
//
// Every file, route body, message and wire record is read and written here:
// - a repeated member is refused ("duplicate field `x`"), a missing required
//   one is named ("missing field `x`"), unknown members are ignored;
// - a record is read from an object in any member order, or from an array of
//   its member values in declared order;
// - anything but white space after the value is refused;
// - integers must be JSON integers in range: 2.0 and "2" are refused;
// - records are written compactly with members in declared order.
//
// A record lists its members once:
//
//   struct Size {
//     uint16_t cols = 0;
//     uint16_t rows = 0;
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("cols", &Size::cols), json::field("rows", &Size::rows)};
//     }
//   };
//
// `field` is required (a std::optional member may be absent and reads as
// nothing; null also reads as nothing); `optional_field` keeps the member's
// default when absent; `skip_empty` additionally leaves a nothing / empty /
// false value out when writing.
//
// Enumerations are written as words (QUARLO_JSON_WORDS) and read from the
// word or from the one-member object form {"word":null}.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

// The JSON library's member functions are compiled once, in
// json_instances.cpp and ordered_json_instances.cpp, instead of again in
// every file that includes this one.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace quarlo::json {

// Plain objects keep their members in ascending byte order of the keys;
// records keep declared order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Values nest at most this deep. Copying, writing and comparing values
// recurse, so a hostile text of a million brackets must not get that far.
inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON value strictly (duplicates refused, nothing but white space
// after it, nesting at most kMaxJsonDepth: "recursion limit exceeded"). The
// error is the reader's message.
Result<Json> parse_strict(std::string_view text);
// The same, keeping every object's members in the order of the text (for
// the few readers to whom that order means something).
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// serde-style descriptions used in messages: "string \"2\"", "floating point `2.0`".
std::string describe(const Json& j);
[[noreturn]] void invalid_type(const Json& j, std::string_view expected);

OrderedJson to_ordered(const Json& j);
Json to_sorted(const OrderedJson& j);
// Moves strings instead of copying them: a large document is not held twice.
Json to_sorted(OrderedJson&& j);

// Equality that keeps numbers of different kinds apart: 1 and 1.0 differ
// (nlohmann's == calls them equal), 1 and 1 stay equal whichever integer
// kind holds them. Arrays and objects compare member by member.
bool same_value(const Json& a, const Json& b);

// ---- member descriptors -------------------------------------------------------

enum class Presence { kRequired, kDefaulted };

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
  bool skip_empty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*m) {
  return {name, m, Presence::kRequired, false};
}
template <class C, class M>
constexpr Field<C, M> optional_field(std::string_view name, M C::*m) {
  return {name, m, Presence::kDefaulted, false};
}
template <class C, class M>
constexpr Field<C, M> skip_empty(std::string_view name, M C::*m) {
  return {name, m, Presence::kDefaulted, true};
}

// ---- codecs ------------------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_fields : std::false_type {};
template <class T>
struct has_fields<T, std::void_t<decltype(T::json_fields())>> : std::true_type {};

template <>
struct Codec<bool> {
  static void read(const Json& j, bool& out) {
    if (!j.is_boolean()) invalid_type(j, "a boolean");
    out = j.get<bool>();
  }
  static OrderedJson write(bool v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string type_name() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static void read(const Json& j, T& out) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, expected " +
                          type_name());
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0)
          throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, expected " +
                            type_name());
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, expected " +
                            type_name());
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          throw DecodeError("invalid value: integer `" + std::to_string(v) + "`, expected " +
                            type_name());
      }
      out = static_cast<T>(v);
    } else {
      invalid_type(j, type_name());
    }
  }
  static OrderedJson write(T v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void read(const Json& j, T& out) {
    if (!j.is_number()) invalid_type(j, "f64");
    out = j.get<T>();
  }
  static OrderedJson write(T v) { return v; }
};

template <>
struct Codec<std::string> {
  static void read(const Json& j, std::string& out) {
    if (!j.is_string()) invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
  }
  static OrderedJson write(const std::string& v) { return v; }
};

template <>
struct Codec<Json> {
  static void read(const Json& j, Json& out) { out = j; }
  static OrderedJson write(const Json& v) { return to_ordered(v); }
};

template <>
struct Codec<OrderedJson> {
  static void read(const Json& j, OrderedJson& out) { out = to_ordered(j); }
  static OrderedJson write(const OrderedJson& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    T v{};
    Codec<T>::read(j, v);
    out = std::move(v);
  }
  static OrderedJson write(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Codec<T>::write(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) invalid_type(j, "a sequence");
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      Codec<T>::read(e, v);
      out.push_back(std::move(v));
    }
  }
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void read(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) invalid_type(j, "a map");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      T v{};
      Codec<T>::read(it.value(), v);
      out.emplace(it.key(), std::move(v));
    }
  }
  static OrderedJson write(const std::map<std::string, T>& v) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::write(e);
    return o;
  }
};

namespace detail {

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class C, class M>
void read_member(const Json& obj, C& out, const Field<C, M>& f) {
  auto it = obj.find(f.name);
  if (it == obj.end()) {
    if (f.presence == Presence::kRequired && !is_optional<M>::value)
      throw DecodeError("missing field `" + std::string(f.name) + "`");
    return;
  }
  Codec<M>::read(*it, out.*(f.member));
}

template <class C, class M>
void read_element(const Json& arr, std::size_t i, std::size_t total, C& out,
                  const Field<C, M>& f) {
  if (i >= arr.size()) {
    if (f.presence == Presence::kRequired && !is_optional<M>::value)
      throw DecodeError("invalid length " + std::to_string(arr.size()) + ", expected " +
                        std::to_string(total) + " elements");
    return;
  }
  Codec<M>::read(arr[i], out.*(f.member));
}

template <class C, class M>
void write_member(OrderedJson& obj, const C& in, const Field<C, M>& f) {
  const M& v = in.*(f.member);
  if (f.skip_empty && is_empty_value(v)) return;
  obj[std::string(f.name)] = Codec<M>::write(v);
}

}  // namespace detail

// Records: any type with a static json_fields().
template <class T>
struct Codec<T, std::enable_if_t<has_fields<T>::value>> {
  static void read(const Json& j, T& out) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    if (j.is_object()) {
      std::apply([&](const auto&... f) { (detail::read_member(j, out, f), ...); }, fields);
    } else if (j.is_array()) {
      if (j.size() > n)
        throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected " +
                          std::to_string(n) + " elements");
      std::size_t i = 0;
      std::apply([&](const auto&... f) { (detail::read_element(j, i++, n, out, f), ...); },
                 fields);
    } else {
      invalid_type(j, "a record");
    }
  }
  static OrderedJson write(const T& v) {
    OrderedJson o = OrderedJson::object();
    std::apply([&](const auto&... f) { (detail::write_member(o, v, f), ...); }, T::json_fields());
    return o;
  }
};

// Enumerations written as words: specialise with QUARLO_JSON_WORDS.
template <class E>
struct Words;

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static void read(const Json& j, E& out) {
    const std::string* word = nullptr;
    if (j.is_string()) {
      word = &j.get_ref<const std::string&>();
    } else if (j.is_object() && j.size() == 1) {
      // The one-member object form: {"word":null}.
      auto it = j.begin();
      if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
      word = &it.key();
    } else {
      invalid_type(j, "a word");
    }
    for (const auto& [v, w] : Words<E>::table) {
      if (*word == w) {
        out = v;
        return;
      }
    }
    std::string expected;
    for (const auto& [v, w] : Words<E>::table) {
      if (!expected.empty()) expected += ", ";
      expected += "`" + std::string(w) + "`";
    }
    throw DecodeError("unknown variant `" + *word + "`, expected one of " + expected);
  }
  static OrderedJson write(E v) {
    for (const auto& [e, w] : Words<E>::table)
      if (e == v) return std::string(w);
    return nullptr;
  }
};

// ---- entry points ----------------------------------------------------------------

template <class T>
Result<T> from_json(const Json& j) {
  try {
    T v{};
    Codec<T>::read(j, v);
    return v;
  } catch (const DecodeError& e) {
    return fail(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

template <class T>
Result<T> decode(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return fail(std::move(j).error());
  return from_json<T>(*j);
}

template <class T>
OrderedJson to_json(const T& v) {
  return Codec<T>::write(v);
}

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const OrderedJson& j);
std::string dump(const Json& j);
// Appends `text` (valid UTF-8) as a JSON string, quotes included, exactly
// as dump() writes it; for replies too large to build as values first.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes, for a string written piece by piece.
void append_json_string_content(std::string& out, std::string_view text);
// Two-space indent, as the store files are written.
std::string dump_pretty(const OrderedJson& j);
std::string dump_pretty(const Json& j);

template <class T>
std::string encode(const T& v) {
  return dump(to_json(v));
}

// An optional text as a JSON string, or null when absent.
inline Json json_opt_string(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The member's text when `obj` is an object whose member `key` is a string;
// nothing otherwise.
inline std::optional<std::string> json_text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quarlo::json

// Pairs an enumeration's values with their JSON words:
//   QUARLO_JSON_WORDS(ClientRole, {ClientRole::kInteractive, "interactive"}, ...)
#define QUARLO_JSON_WORDS(Enum, ...)                                                  \
  template <>                                                                          \
  struct quarlo::json::Words<Enum> {                                                   \
    static constexpr std::pair<Enum, std::string_view> table[] = {__VA_ARGS__};        \
  }
