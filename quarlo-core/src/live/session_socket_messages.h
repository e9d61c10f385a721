// The JSON messages of the session socket (/ws): what a client may send
// (`ClientMessage`, read strictly) and what the daemon sends (`ServerMessage`,
// written byte for byte the same way every time, since phones compare and
// cache these texts). One message per WebSocket text frame; this module
// knows nothing of sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// ---- client messages ----

struct ClientAuth {
  std::string device_id;
  std::string signature;
};

// `cols` and `rows` stay JSON values (null reads as nothing): the socket loop
// decides whether they form a usable size.
struct ClientAttach {
  std::string session_id;
  std::optional<json::Json> cols;
  std::optional<json::Json> rows;
};

struct ClientStdin {
  std::string data;
  bool reply = false;
};

struct ClientResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct ClientMirrorSubscribe {
  std::optional<std::uint8_t> fps;
  std::optional<std::string> device;
};

struct ClientMirrorUnsubscribe {};

struct ClientPing {
  std::optional<json::Json> id;
};

using ClientMessage = std::variant<ClientAuth, ClientAttach, ClientStdin, ClientResize,
                                   ClientMirrorSubscribe, ClientMirrorUnsubscribe, ClientPing>;

// Nesting of 128 levels or more (the outermost counted) is refused here.
inline constexpr int kMaxClientMessageDepth = 127;

// One client message from the text of a frame: the object form with `type`
// and named members, or the array form ["type", members in declared order].
// The error says why; the socket loop ignores it.
Result<ClientMessage> read_client_message(std::string_view text);

// ---- server messages ----

struct ServerChallenge {
  std::string nonce;
};
struct ServerAuthOk {};
struct ServerStdout {
  std::string data;
};
struct ServerReplay {
  std::string data;
};
struct ServerSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// The output hub always sends a null code.
struct ServerExit {
  std::optional<std::int32_t> code;
};
struct ServerError {
  std::optional<std::string> code;  // left out when absent
  std::string message;
};
struct ServerMirrorFrame {
  std::string data;
  std::optional<std::string> frame_id;  // left out when absent
};
struct ServerPerms {
  json::OrderedJson me;
};
struct ServerSessionsChanged {
  std::string id;
  std::optional<std::string> name;  // null when absent
};
struct ServerAttention {
  std::string id;
  json::OrderedJson attention;
};
struct ServerPong {
  std::optional<json::Json> id;  // left out when absent
};

using ServerMessage =
    std::variant<ServerChallenge, ServerAuthOk, ServerStdout, ServerReplay, ServerSize, ServerExit,
                 ServerError, ServerMirrorFrame, ServerPerms, ServerSessionsChanged,
                 ServerAttention, ServerPong>;

// The compact JSON text: `type` first, members in declared order, no white
// space, only '"', '\\' and 0x00-0x1F escaped. Never fails.
std::string write_server_message(const ServerMessage& message);

// A JSON string literal escaped as above (invalid UTF-8 replaced by U+FFFD).
void append_json_string(std::string& out, std::string_view text);

}  // namespace quarlo
