#include "devices/relay.h"

#include <array>
#include <type_traits>
#include <utility>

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
  auto frame = read_kind<Variant>(index, json::to_sorted(std::move(*doc)));
  if (frame && headers) *headers = std::move(taken);
  return frame;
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

std::optional<std::string> serialize_outer_frame(const OuterFrame& frame) {
  try {
    json::OrderedJson out = json::OrderedJson::object();
    out["type"] = std::string(frame_kind(frame));
    std::visit(
        [&out](const auto& record) {
          auto members = json::to_json(record);
          for (auto it = members.begin(); it != members.end(); ++it)
            out[it.key()] = std::move(it.value());
        },
        frame);
    return json::dump(out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
