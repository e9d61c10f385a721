#include "live/session_socket_messages.h"

#include <tuple>
#include <utility>

#include "lib/utf8.h"

namespace quarlo {
namespace {

// The member layouts; the array form gives the same members in this order.
struct AuthRecord {
  std::string device_id;
  std::string signature;
  static constexpr auto json_fields() {
    return std::tuple{json::field("deviceId", &AuthRecord::device_id),
                      json::field("signature", &AuthRecord::signature)};
  }
};
struct AttachRecord {
  std::string session_id;
  std::optional<json::Json> cols;
  std::optional<json::Json> rows;
  static constexpr auto json_fields() {
    return std::tuple{json::field("sessionId", &AttachRecord::session_id),
                      json::field("cols", &AttachRecord::cols),
                      json::field("rows", &AttachRecord::rows)};
  }
};
struct StdinRecord {
  std::string data;
  bool reply = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("data", &StdinRecord::data),
                      json::optional_field("reply", &StdinRecord::reply)};
  }
};
struct ResizeRecord {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("cols", &ResizeRecord::cols),
                      json::field("rows", &ResizeRecord::rows)};
  }
};
struct MirrorSubscribeRecord {
  std::optional<std::uint8_t> fps;
  std::optional<std::string> device;
  static constexpr auto json_fields() {
    return std::tuple{json::field("fps", &MirrorSubscribeRecord::fps),
                      json::field("device", &MirrorSubscribeRecord::device)};
  }
};
struct EmptyRecord {
  static constexpr auto json_fields() { return std::tuple{}; }
};
struct PingRecord {
  std::optional<json::Json> id;
  static constexpr auto json_fields() { return std::tuple{json::field("id", &PingRecord::id)}; }
};

// Depth of nested arrays and objects, the outermost counted; stops counting
// past the limit (the parser already bounds it).
int nesting_depth(const json::Json& j, int limit) {
  if (!j.is_structured()) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const auto& e : j) {
    int d = nesting_depth(e, limit - 1);
    if (d > deepest) deepest = d;
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

template <class R>
Result<R> read_record(const json::Json& j) {
  return json::from_json<R>(j);
}

// The members of one variant, from an object (the `type` member is ignored
// as unknown) or from the array's elements after the type.
Result<ClientMessage> read_variant(std::string_view type, const json::Json& members,
                                   bool array_form) {
  auto convert = [](auto r, auto make) -> Result<ClientMessage> {
    if (!r) return fail(std::move(r).error());
    return make(std::move(*r));
  };
  if (type == "auth")
    return convert(read_record<AuthRecord>(members), [](AuthRecord r) -> ClientMessage {
      return ClientAuth{std::move(r.device_id), std::move(r.signature)};
    });
  if (type == "attach")
    return convert(read_record<AttachRecord>(members), [](AttachRecord r) -> ClientMessage {
      return ClientAttach{std::move(r.session_id), std::move(r.cols), std::move(r.rows)};
    });
  if (type == "stdin")
    return convert(read_record<StdinRecord>(members), [](StdinRecord r) -> ClientMessage {
      return ClientStdin{std::move(r.data), r.reply};
    });
  if (type == "resize")
    return convert(read_record<ResizeRecord>(members), [](ResizeRecord r) -> ClientMessage {
      return ClientResize{r.cols, r.rows};
    });
  if (type == "mirror_subscribe") {
    // Optional in the object form, but the array form must give it (null allowed).
    if (array_form && members.empty()) return fail("invalid length 0, expected 2 elements");
    return convert(read_record<MirrorSubscribeRecord>(members),
                   [](MirrorSubscribeRecord r) -> ClientMessage {
                     return ClientMirrorSubscribe{r.fps, std::move(r.device)};
                   });
  }
  if (type == "mirror_unsubscribe")
    return convert(read_record<EmptyRecord>(members),
                   [](EmptyRecord) -> ClientMessage { return ClientMirrorUnsubscribe{}; });
  if (type == "ping")
    return convert(read_record<PingRecord>(members), [](PingRecord r) -> ClientMessage {
      return ClientPing{std::move(r.id)};
    });
  return fail("unknown variant `" + std::string(type) + "`");
}

}  // namespace

Result<ClientMessage> read_client_message(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Json& j = *parsed;
  if (nesting_depth(j, kMaxClientMessageDepth + 1) > kMaxClientMessageDepth)
    return fail("recursion limit exceeded");
  if (j.is_object()) {
    auto it = j.find("type");
    if (it == j.end()) return fail("missing field `type`");
    if (!it->is_string()) return fail("invalid type: " + json::describe(*it) + ", expected a string");
    return read_variant(it->get_ref<const std::string&>(), j, false);
  }
  if (j.is_array()) {
    if (j.empty() || !j.front().is_string()) return fail("invalid array form");
    json::Json rest = json::Json::array();
    for (std::size_t i = 1; i < j.size(); ++i) rest.push_back(j[i]);
    return read_variant(j.front().get_ref<const std::string&>(), rest, true);
  }
  return fail("invalid type: " + json::describe(j) + ", expected a message");
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Only valid UTF-8 goes on the wire.
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

struct Writer {
  std::string out;

  void begin(std::string_view type) {
    out += "{\"type\":";
    append_json_string(out, type);
  }
  void key(std::string_view name) {
    out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  }
  void number(std::string_view name, long long value) {
    key(name);
    out += std::to_string(value);
  }
  void null(std::string_view name) {
    key(name);
    out += "null";
  }
  void value(std::string_view name, const json::OrderedJson& v) {
    key(name);
    out += json::dump(v);
  }
  void value(std::string_view name, const json::Json& v) {
    key(name);
    out += json::dump(v);
  }
  std::string finish() {
    out.push_back('}');
    return std::move(out);
  }

  std::string operator()(const ServerChallenge& m) {
    begin("challenge");
    string("nonce", m.nonce);
    return finish();
  }
  std::string operator()(const ServerAuthOk&) {
    begin("auth_ok");
    return finish();
  }
  std::string operator()(const ServerStdout& m) {
    begin("stdout");
    string("data", m.data);
    return finish();
  }
  std::string operator()(const ServerReplay& m) {
    begin("replay");
    string("data", m.data);
    return finish();
  }
  std::string operator()(const ServerSize& m) {
    begin("size");
    number("cols", m.cols);
    number("rows", m.rows);
    return finish();
  }
  std::string operator()(const ServerExit& m) {
    begin("exit");
    if (m.code)
      number("code", *m.code);
    else
      null("code");
    return finish();
  }
  std::string operator()(const ServerError& m) {
    begin("error");
    if (m.code) string("code", *m.code);
    string("message", m.message);
    return finish();
  }
  std::string operator()(const ServerMirrorFrame& m) {
    begin("mirror_frame");
    string("data", m.data);
    if (m.frame_id) string("frameId", *m.frame_id);
    return finish();
  }
  std::string operator()(const ServerPerms& m) {
    begin("perms");
    value("me", m.me);
    return finish();
  }
  std::string operator()(const ServerSessionsChanged& m) {
    begin("sessions_changed");
    string("id", m.id);
    if (m.name)
      string("name", *m.name);
    else
      null("name");
    return finish();
  }
  std::string operator()(const ServerAttention& m) {
    begin("attention");
    string("id", m.id);
    value("attention", m.attention);
    return finish();
  }
  std::string operator()(const ServerPong& m) {
    begin("pong");
    if (m.id) value("id", *m.id);
    return finish();
  }
};

}  // namespace

std::string write_server_message(const ServerMessage& message) {
  return std::visit(Writer{}, message);
}

}  // namespace quarlo
