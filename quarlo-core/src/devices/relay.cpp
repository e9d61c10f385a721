#include "devices/relay.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/utf8.h"

namespace quarlo {
namespace {

// The readers pick a kind's record by its place in the variant.
static_assert(std::is_same_v<std::variant_alternative_t<0, InnerFrame>, HttpReq>);
static_assert(std::is_same_v<std::variant_alternative_t<2, InnerFrame>, WsOpen>);

template <class Variant>
struct Kinds;

template <>
struct Kinds<InnerFrame> {
  static constexpr std::array<std::string_view, 5> names = {"http_req", "http_cancel", "ws_open",
                                                            "ws_data", "ws_close"};
  // Requests and stream openings carry the phone's headers.
  static constexpr bool has_headers(std::size_t index) { return index == 0 || index == 2; }
};
template <>
struct Kinds<OuterFrame> {
  static constexpr std::array<std::string_view, 6> names = {
      "http_res", "http_res_start", "http_res_chunk", "http_res_end", "ws_data", "ws_close"};
};
template <>
struct Kinds<HubControl> {
  static constexpr std::array<std::string_view, 2> names = {"hello_ack", "ready"};
  static constexpr bool has_headers(std::size_t) { return false; }
};

std::string expected_kinds(const auto& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(n) + "`";
  }
  return out;
}

// The kind's record read from the members, chosen by its index.
template <class Variant, std::size_t I = 0>
Result<Variant> read_kind(std::size_t index, const json::Json& members) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      using T = std::variant_alternative_t<I, Variant>;
      auto r = json::from_json<T>(members);
      if (!r) return fail(std::move(r).error());
      return Variant(std::in_place_index<I>, std::move(*r));
    }
    return read_kind<Variant, I + 1>(index, members);
  } else {
    return fail(std::string("unknown kind"));
  }
}

// Steps shared by both readers: one object (the record layer's array form
// does not apply to frames), its `type` named exactly, then the kind's
// record. A phone's `headers` object is taken out first, in its own order.
template <class Variant>
Result<Variant> read_frame(std::string_view text, FrameHeaders* headers) {
  auto doc = json::parse_strict_ordered(text);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object())
    return fail("invalid type: " + json::describe(json::to_sorted(*doc)) + ", expected a frame");
  auto type = doc->find("type");
  if (type == doc->end()) return fail(std::string("missing field `type`"));
  if (!type->is_string())
    return fail("invalid type: " + json::describe(json::to_sorted(*type)) + ", expected a string");
  const auto& names = Kinds<Variant>::names;
  const std::string& word = type->template get_ref<const std::string&>();
  std::size_t index = 0;
  while (index < names.size() && names[index] != word) ++index;
  if (index == names.size())
    return fail("unknown variant `" + word + "`, expected one of " + expected_kinds(names));

  FrameHeaders taken;
  if (headers && Kinds<Variant>::has_headers(index)) {
    if (auto h = doc->find("headers"); h != doc->end()) {
      if (!h->is_null() && !h->is_object())
        return fail("invalid type: " + json::describe(json::to_sorted(*h)) + ", expected a map");
      taken = std::move(*h);
      doc->erase(h);
    }
  }
  // A request's body (an upload's MiB of Base64) is moved out rather than
  // copied with the other members; a body that is not a string stays for
  // the record reader to refuse.
  std::optional<std::string> body;
  if constexpr (std::is_same_v<Variant, InnerFrame>) {
    if (index == 0) {
      if (auto b = doc->find("body"); b != doc->end() && b->is_string()) {
        body = std::move(b->template get_ref<std::string&>());
        doc->erase(b);
      }
    }
  }
  auto frame = read_kind<Variant>(index, json::to_sorted(std::move(*doc)));
  if (frame && headers) *headers = std::move(taken);
  if constexpr (std::is_same_v<Variant, InnerFrame>) {
    if (frame && body) std::get<HttpReq>(*frame).body = std::move(body);
  }
  return frame;
}

// ---- the outer frames' writer ----
// Frames carry bodies of a MiB and more, mostly Base64: such text is copied
// in one append once a quick scan finds nothing to escape. Everything else
// is written exactly as the JSON library's compact dump writes it.

// No byte that JSON escapes or that needs a UTF-8 check: printable ASCII
// without `"` and `\`. Sixteen bytes a step where SSE2 is at hand (a byte
// below 0x20 or from 0x80 up is below 0x20 as a signed byte), blocks
// without early exit elsewhere, so the loop vectorises.
bool plain_json_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n >= 64) {
    __m128i bad = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(v, space),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                        _mm_cmpeq_epi8(v, backslash))));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
    p += 64;
    n -= 64;
  }
#endif
  while (n > 0) {
    const std::size_t block = std::min<std::size_t>(n, 256);
    unsigned bad = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const unsigned c = p[i];
      bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) |
             static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
    }
    if (bad) return false;
    p += block;
    n -= block;
  }
  return true;
}

void append_value(std::string& out, const std::string& v) {
  if (plain_json_text(v)) {
    out.push_back('"');
    out.append(v);
    out.push_back('"');
  } else if (is_valid_utf8(v)) {
    json::append_json_string(out, v);
  } else {
    out += json::dump(json::OrderedJson(v));  // the library's replacement of bad bytes
  }
}

void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class T>
  requires std::is_unsigned_v<T>
void append_value(std::string& out, T v) {
  out += std::to_string(v);
}

template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (v)
    append_value(out, *v);
  else
    out += "null";
}

template <class T>
  requires(!std::is_unsigned_v<T>)
void append_value(std::string& out, const T& v) {
  out += json::dump(json::to_json(v));
}

template <class C, class M>
void append_member(std::string& out, const C& record, const json::Field<C, M>& f) {
  const M& v = record.*(f.member);
  if (f.skip_empty && json::detail::is_empty_value(v)) return;
  out += ",\"";
  out += f.name;
  out += "\":";
  append_value(out, v);
}

// The member that may carry a MiB and more: written as a view, not copied.
template <class R>
const std::string* large_member(const R& record) {
  if constexpr (std::is_same_v<R, HttpRes>) return &record.body;
  if constexpr (std::is_same_v<R, HttpResChunk>) return &record.b64;
  if constexpr (std::is_same_v<R, WsDataOut>) return &record.data;
  return nullptr;
}

}  // namespace

Result<InnerFrame> read_inner_frame(std::string_view text) {
  FrameHeaders headers;
  auto frame = read_frame<InnerFrame>(text, &headers);
  if (!frame) return frame;
  if (auto* req = std::get_if<HttpReq>(&*frame)) req->headers = std::move(headers);
  if (auto* open = std::get_if<WsOpen>(&*frame)) open->headers = std::move(headers);
  return frame;
}

Result<HubControl> read_hub_control(std::string_view text) {
  return read_frame<HubControl>(text, nullptr);
}

std::optional<OuterFrameText> outer_frame_text(const OuterFrame& frame) {
  try {
    OuterFrameText text;
    std::visit(
        [&text, &frame](const auto& record) {
          std::string* out = &text.head;
          out->reserve(256);
          *out += "{\"type\":\"";
          *out += frame_kind(frame);
          out->push_back('"');
          const std::string* large = large_member(record);
          auto member = [&](const auto& f) {
            if constexpr (std::is_same_v<std::decay_t<decltype(record.*(f.member))>, std::string>) {
              const std::string& v = record.*(f.member);
              if (&v == large && !v.empty() && plain_json_text(v)) {
                *out += ",\"";
                *out += f.name;
                *out += "\":\"";
                text.body = v;
                out = &text.tail;
                out->push_back('"');
                return;
              }
            }
            append_member(*out, record, f);
          };
          std::apply([&](const auto&... f) { (member(f), ...); },
                     std::decay_t<decltype(record)>::json_fields());
          out->push_back('}');
        },
        frame);
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> serialize_outer_frame(const OuterFrame& frame) {
  auto text = outer_frame_text(frame);
  if (!text) return std::nullopt;
  if (text->body.empty() && text->tail.empty()) return std::move(text->head);
  std::string out;
  out.reserve(text->size());
  out += text->head;
  out += text->body;
  out += text->tail;
  return out;
}

OuterFrame http_res_json(std::string reqId, std::uint16_t status, const json::Json& value) {
  HttpRes res;
  res.reqId = std::move(reqId);
  res.status = status;
  res.headers["content-type"] = "application/json";
  res.body = json::dump(value);
  return res;
}

OuterFrame http_res_error(std::string reqId, std::uint16_t status, std::string_view error) {
  return http_res_json(std::move(reqId), status, json::Json{{"error", std::string(error)}});
}

std::string hello_frame_text() {
  json::OrderedJson hello = json::OrderedJson::object();
  hello["caps"] = json::OrderedJson::array({std::string(kStreamCapability)});
  hello["type"] = "hello";
  return json::dump(hello);
}

std::string_view frame_kind(const InnerFrame& frame) {
  return Kinds<InnerFrame>::names[frame.index()];
}
std::string_view frame_kind(const OuterFrame& frame) {
  return Kinds<OuterFrame>::names[frame.index()];
}

}  // namespace quarlo
