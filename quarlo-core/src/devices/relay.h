// Relay frames: the small JSON objects that carry a phone's HTTP requests
// and WebSocket streams when it is away from home, one request, answer or
// stream message each. They travel as text messages on the relay tunnel to
// the cloud's relay hub and, sealed, inside the end-to-end channel.
//
// - `InnerFrame`: phone to this computer (a request, its cancellation, the
//   opening, data and closing of a stream);
// - `OuterFrame`: this computer to the phone (a whole answer, a streamed
//   answer in pieces, stream data and closing);
// - `HubControl`: the relay hub to this computer (`hello_ack`, `ready`);
// - the greeting `hello` this computer sends the hub first.
//
// Reading is strict (the record layer of lib/json_record.h): `type` may
// stand anywhere, unknown members are ignored, a repeated or missing member,
// a wrong type, an unknown `type` and trailing text make a frame unreadable.
// Writing is compact, `type` first, members in their declared order. Pure
// code: no I/O, no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// A phone's header object as it arrived: members in the order the phone
// wrote them (the loopback request keeps that order), values of any JSON
// type (only strings are used). Null when the frame has none.
using FrameHeaders = json::OrderedJson;

// ---- InnerFrame ----

struct HttpReq {
  std::string reqId;
  std::string method;
  std::string url;
  FrameHeaders headers;  // read apart from the record, to keep member order
  std::optional<std::string> body;
  bool isBase64 = false;
  bool stream = false;
  std::optional<std::string> surface;

  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpReq::reqId),
                      json::field("method", &HttpReq::method),
                      json::field("url", &HttpReq::url),
                      json::field("body", &HttpReq::body),
                      json::optional_field("isBase64", &HttpReq::isBase64),
                      json::optional_field("stream", &HttpReq::stream),
                      json::field("surface", &HttpReq::surface)};
  }
};

struct HttpCancel {
  std::string reqId;
  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpCancel::reqId)};
  }
};

struct WsOpen {
  std::string streamId;
  std::string url;
  FrameHeaders headers;  // as in HttpReq
  std::optional<std::string> surface;

  static constexpr auto json_fields() {
    return std::tuple{json::field("streamId", &WsOpen::streamId),
                      json::field("url", &WsOpen::url),
                      json::field("surface", &WsOpen::surface)};
  }
};

struct WsData {
  std::string streamId;
  std::string data;
  bool isBinary = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("streamId", &WsData::streamId),
                      json::field("data", &WsData::data),
                      json::optional_field("isBinary", &WsData::isBinary)};
  }
};

struct WsClose {
  std::string streamId;
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  static constexpr auto json_fields() {
    return std::tuple{json::field("streamId", &WsClose::streamId),
                      json::field("code", &WsClose::code),
                      json::field("reason", &WsClose::reason)};
  }
};

using InnerFrame = std::variant<HttpReq, HttpCancel, WsOpen, WsData, WsClose>;

// ---- OuterFrame ----

// A whole answer. Each header value is a string, or an array of strings for
// several `set-cookie` fields.
struct HttpRes {
  std::string reqId;
  std::uint16_t status = 0;
  json::OrderedJson headers = json::OrderedJson::object();
  std::string body;
  bool isBase64 = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpRes::reqId),
                      json::field("status", &HttpRes::status),
                      json::field("headers", &HttpRes::headers),
                      json::field("body", &HttpRes::body),
                      json::field("isBase64", &HttpRes::isBase64)};
  }
};

// The head of a streamed answer: every value an array, names sorted.
struct HttpResStart {
  std::string reqId;
  std::uint16_t status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpResStart::reqId),
                      json::field("status", &HttpResStart::status),
                      json::field("headers", &HttpResStart::headers)};
  }
};

struct HttpResChunk {
  std::string reqId;
  std::uint64_t seq = 0;
  std::string b64;
  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpResChunk::reqId),
                      json::field("seq", &HttpResChunk::seq),
                      json::field("b64", &HttpResChunk::b64)};
  }
};

// The end of a streamed answer; `error` only after a failure.
struct HttpResEnd {
  std::string reqId;
  std::optional<std::string> error;
  static constexpr auto json_fields() {
    return std::tuple{json::field("reqId", &HttpResEnd::reqId),
                      json::skip_empty("error", &HttpResEnd::error)};
  }
};

// One message of a bridged stream, towards the phone.
struct WsDataOut {
  std::string streamId;
  std::string data;
  bool isBinary = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("streamId", &WsDataOut::streamId),
                      json::field("data", &WsDataOut::data),
                      json::field("isBinary", &WsDataOut::isBinary)};
  }
};

// A stream closed or refused; both members always written.
struct WsCloseOut {
  std::string streamId;
  std::uint16_t code = 0;
  std::string reason;
  static constexpr auto json_fields() {
    return std::tuple{json::field("streamId", &WsCloseOut::streamId),
                      json::field("code", &WsCloseOut::code),
                      json::field("reason", &WsCloseOut::reason)};
  }
};

using OuterFrame =
    std::variant<HttpRes, HttpResStart, HttpResChunk, HttpResEnd, WsDataOut, WsCloseOut>;

// ---- HubControl ----

struct HelloAck {
  std::vector<std::string> caps;
  static constexpr auto json_fields() {
    return std::tuple{json::optional_field("caps", &HelloAck::caps)};
  }
};

struct Ready {
  std::optional<std::string> serverTime;
  static constexpr auto json_fields() {
    return std::tuple{json::field("serverTime", &Ready::serverTime)};
  }
};

using HubControl = std::variant<HelloAck, Ready>;

// The capability this computer offers in `hello`: streamed answers.
inline constexpr std::string_view kStreamCapability = "stream";

// ---- reading and writing ----

// One frame from one text; the failure carries the reader's description
// ("duplicate field `reqId`", "missing field `url`", "unknown variant ...").
Result<InnerFrame> read_inner_frame(std::string_view text);
Result<HubControl> read_hub_control(std::string_view text);

// Compact JSON, `type` first. Nothing only when the JSON writer fails; the
// caller skips such a frame.
std::optional<std::string> serialize_outer_frame(const OuterFrame& frame);
// The same text in three parts, joined exactly what serialize_outer_frame
// writes: a large string that needs no escaping (an answer's body, a chunk's
// Base64, a stream's data) is left in the frame, `body` a view into it, so
// a writer can send it without copying it into the text first.
struct OuterFrameText {
  std::string head;
  std::string_view body;
  std::string tail;
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};
std::optional<OuterFrameText> outer_frame_text(const OuterFrame& frame);

// A whole answer with a JSON body: `content-type` application/json, the
// compact text of `value`, not Base64.
OuterFrame http_res_json(std::string reqId, std::uint16_t status, const json::Json& value);
// The same with the body {"error": error}, as every refusal is answered.
OuterFrame http_res_error(std::string reqId, std::uint16_t status, std::string_view error);

// The relay tunnel's greeting: {"caps":["stream"],"type":"hello"}.
std::string hello_frame_text();

// The `type` word of a frame.
std::string_view frame_kind(const InnerFrame& frame);
std::string_view frame_kind(const OuterFrame& frame);

}  // namespace quarlo
