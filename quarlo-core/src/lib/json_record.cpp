#include "lib/json_record.h"

#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarlo::json {
namespace {

struct DuplicateField {
  std::string name;
};
struct TooDeep {};

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string reader_message(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

template <class From, class To>
To convert(const From& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      To o = To::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = convert<From, To>(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      To a = To::array();
      for (const auto& e : j) a.push_back(convert<From, To>(e));
      return a;
    }
    case nlohmann::json::value_t::string:
      return j.template get<std::string>();
    case nlohmann::json::value_t::boolean:
      return j.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.template get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return j.template get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return j.template get<double>();
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null:
      break;
  }
  return nullptr;
}

template <class J>
Result<J> parse_strict_as(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&keys](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
    switch (ev) {
      case J::parse_event_t::object_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        keys.emplace_back();
        break;
      case J::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        break;
      case J::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case J::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.template get<std::string>()).second)
          throw DuplicateField{parsed.template get<std::string>()};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const DuplicateField& d) {
    return fail("duplicate field `" + d.name + "`");
  } catch (const TooDeep&) {
    return fail("recursion limit exceeded");
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_message(e.what()));
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_strict_as<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return parse_strict_as<OrderedJson>(text);
}

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string t = j.dump();
      if (t.find_first_of(".eE") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void invalid_type(const Json& j, std::string_view expected) {
  throw DecodeError("invalid type: " + describe(j) + ", expected " + std::string(expected));
}

OrderedJson to_ordered(const Json& j) { return convert<Json, OrderedJson>(j); }
Json to_sorted(const OrderedJson& j) { return convert<OrderedJson, Json>(j); }

Json to_sorted(OrderedJson&& j) {
  switch (j.type()) {
    case OrderedJson::value_t::object: {
      Json o = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = to_sorted(std::move(it.value()));
      return o;
    }
    case OrderedJson::value_t::array: {
      Json a = Json::array();
      for (auto& e : j) a.push_back(to_sorted(std::move(e)));
      return a;
    }
    case OrderedJson::value_t::string:
      return std::move(j.get_ref<std::string&>());
    default:
      return convert<OrderedJson, Json>(j);
  }
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers: a negative one is only ever held signed.
    bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_json_string_content(out, text);
  out.push_back('"');
}

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte at or after `i` that must be escaped, or the end. Long
// texts (a file read whole) are mostly plain: sixteen bytes a step.
std::size_t next_escape(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const __m128i control_top = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // max(x, 0x1F) == 0x1F exactly for the bytes up to 0x1F, unsigned.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, control_top), control_top);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

void append_json_string_content(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, run)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
}

std::string dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const OrderedJson& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quarlo::json
