// The session host wire protocol: the one definition of what travels on a
// session's Unix socket, for the host and for every client.
//
// A frame is a big-endian u32 length L (the type byte plus the payload; the
// length field itself does not count), one type byte and L - 1 payload bytes.
// Most payloads are one compact JSON record with members in declared order;
// Input, Output and Snapshot carry raw terminal bytes. A payload of 1 MiB or
// more is never written: a fixed too_large error frame goes in its place, so
// writers never fail on size. Readers refuse L = 0 and L > 1 MiB and give the
// connection up.
//
// This module knows nothing of sockets; it turns bytes into frames and
// records and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo::protocol {

// ---- frames -----------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderLen = 4;
// The largest length field a reader accepts (type byte + payload).
inline constexpr std::uint32_t kMaxFrameLen = 1048576;
// The largest payload a writer sends; one byte more and the frame is replaced.
inline constexpr std::size_t kMaxFramePayload = kMaxFrameLen - 1;
// Clients cut typed input into Input frames of at most this many bytes.
inline constexpr std::size_t kMaxInputChunk = 65536;

enum class FrameType : std::uint8_t {
  // client to host
  kHello = 1,
  kInput = 2,
  kResize = 3,
  kResizePin = 4,
  kReleasePin = 5,
  kMetaSet = 6,
  kInfo = 7,
  kCapture = 8,
  kClients = 9,
  kKill = 10,
  kPing = 11,
  kBye = 12,
  kHistory = 13,
  // host to client
  kWelcome = 0x81,
  kSnapshot = 0x82,
  kOutput = 0x83,
  kSizeChanged = 0x84,
  kMeta = 0x85,
  kInfoReply = 0x86,
  kCaptureReply = 0x87,
  kClientList = 0x88,
  kExit = 0x89,
  kPong = 0x8A,
  kClipboard = 0x8B,
  kHistoryReply = 0x8C,
  kError = 0x8F,
};

// Types 1 to 13: what a host accepts after the Hello.
bool is_client_frame_type(std::uint8_t type);

// One frame as read. `type` may hold a byte that names no FrameType (a
// client ignores host frames it does not handle); `payload` is raw bytes.
struct HostFrame {
  FrameType type{};
  std::string payload;
};

struct FrameError {
  enum class Kind { kTooLarge, kBadFrame };
  Kind kind = Kind::kBadFrame;
  std::uint64_t length = 0;  // kTooLarge: the length field (read or that would be)
  std::string detail;        // kBadFrame: the decoder's text, or empty

  static FrameError too_large(std::uint64_t length) { return {Kind::kTooLarge, length, {}}; }
  static FrameError bad_frame(std::string detail = {}) {
    return {Kind::kBadFrame, 0, std::move(detail)};
  }
  bool operator==(const FrameError&) const = default;
};

// "too_large (<L> bytes)", "bad_frame" or "bad_frame: <detail>".
std::string frame_error_text(const FrameError& e);

// The fixed 63-byte frame that takes the place of any frame whose payload
// would be 1 MiB or more: type 0x8F with
// {"code":"too_large","msg":"reply too large","fatal":false}.
std::string_view too_large_error_frame();

// Length, type, payload; the replacement frame for a payload of 1 MiB or more.
std::string encode_frame(FrameType type, std::string_view payload);
// Like encode_frame, but reports too_large (carrying payload length + 1).
Result<std::string, FrameError> encode_frame_checked(FrameType type, std::string_view payload);

// Removes one complete frame from the front of `buf`. Nothing when more bytes
// are needed; a FrameError (nothing consumed) for L = 0 or L > 1 MiB, after
// which the stream cannot be resynchronised and the connection is given up.
Result<std::optional<HostFrame>, FrameError> take_frame(std::string& buf);

// The same checks on a 4-byte length field alone, for readers that fill
// their own buffers.
std::optional<FrameError> check_frame_len(std::uint32_t len);

// ---- enumerations -------------------------------------------------------------

enum class ClientRole { kInteractive, kWatcher, kAttach };
enum class ClientKind { kPhone, kDesktop, kNative, kDaemon };

std::string_view client_role_word(ClientRole r);
std::string_view client_kind_word(ClientKind k);

inline constexpr std::string_view kSizeModeAuto = "auto";
inline constexpr std::string_view kSizeModePinned = "pinned";

}  // namespace quarlo::protocol

QUARLO_JSON_WORDS(quarlo::protocol::ClientRole,
                  {quarlo::protocol::ClientRole::kInteractive, "interactive"},
                  {quarlo::protocol::ClientRole::kWatcher, "watcher"},
                  {quarlo::protocol::ClientRole::kAttach, "attach"});
QUARLO_JSON_WORDS(quarlo::protocol::ClientKind, {quarlo::protocol::ClientKind::kPhone, "phone"},
                  {quarlo::protocol::ClientKind::kDesktop, "desktop"},
                  {quarlo::protocol::ClientKind::kNative, "native"},
                  {quarlo::protocol::ClientKind::kDaemon, "daemon"});

namespace quarlo::protocol {

// ---- records ------------------------------------------------------------------

struct ProtoVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("major", &ProtoVersion::major),
                      json::field("minor", &ProtoVersion::minor)};
  }
  bool operator==(const ProtoVersion&) const = default;
};

// Only the major number is compared between peers.
inline constexpr ProtoVersion kProtoVersion{1, 0};

struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("cols", &Size::cols), json::field("rows", &Size::rows)};
  }
  bool operator==(const Size&) const = default;
};

// Sizes outside 2..1000 in either direction are never applied.
inline constexpr std::uint16_t kMinTermSize = 2;
inline constexpr std::uint16_t kMaxTermSize = 1000;
bool is_applicable_size(const Size& s);

// The session's metadata map; written in ascending byte order of its keys.
using MetaMap = std::map<std::string, json::Json>;

// Client to host, type 1; the first frame of every connection.
struct Hello {
  ProtoVersion proto = kProtoVersion;
  ClientRole role = ClientRole::kInteractive;
  ClientKind kind = ClientKind::kDaemon;
  std::uint32_t pid = 0;
  std::optional<Size> size;  // written only when known
  bool snapshot = false;
  bool clipboard = false;  // written only when true
  static constexpr auto json_fields() {
    return std::tuple{json::field("proto", &Hello::proto),
                      json::field("role", &Hello::role),
                      json::field("kind", &Hello::kind),
                      json::field("pid", &Hello::pid),
                      json::skip_empty("size", &Hello::size),
                      json::field("snapshot", &Hello::snapshot),
                      json::skip_empty("clipboard", &Hello::clipboard)};
  }
};

// Host to client, type 0x81.
struct Welcome {
  ProtoVersion proto = kProtoVersion;
  std::string host_version;
  std::string id;
  std::uint32_t child_pid = 0;
  Size size;
  std::string size_mode;         // kSizeModeAuto or kSizeModePinned
  MetaMap meta;                  // carries `exited` (an Exit) once the child has ended
  std::uint64_t created_at = 0;  // Unix seconds
  static constexpr auto json_fields() {
    return std::tuple{json::field("proto", &Welcome::proto),
                      json::optional_field("hostVersion", &Welcome::host_version),
                      json::field("id", &Welcome::id),
                      json::optional_field("childPid", &Welcome::child_pid),
                      json::field("size", &Welcome::size),
                      json::optional_field("sizeMode", &Welcome::size_mode),
                      json::optional_field("meta", &Welcome::meta),
                      json::optional_field("createdAt", &Welcome::created_at)};
  }
};

// Host to client, type 0x8F. After a fatal error the host closes.
struct ErrorMsg {
  std::string code;
  std::string msg;
  bool fatal = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &ErrorMsg::code),
                      json::optional_field("msg", &ErrorMsg::msg),
                      json::optional_field("fatal", &ErrorMsg::fatal)};
  }
};

// Type 0x89, and the `exited` member of a Welcome's metadata.
struct Exit {
  std::optional<std::int32_t> code;    // the exit status; 1 after a signal; null when unknown
  std::optional<std::int32_t> signal;  // always written as null
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &Exit::code), json::field("signal", &Exit::signal)};
  }
};

// Type 0x84.
struct SizeChanged {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  ClientKind by = ClientKind::kDaemon;
  static constexpr auto json_fields() {
    return std::tuple{json::field("cols", &SizeChanged::cols),
                      json::field("rows", &SizeChanged::rows), json::field("by", &SizeChanged::by)};
  }
};

// Type 0x86.
struct InfoReply {
  std::string id;
  std::optional<std::string> agent;
  std::string root;
  std::optional<std::string> cwd;
  Size size;
  std::string size_mode;
  std::uint32_t child_pid = 0;
  bool alive = false;
  std::string command;                  // left out when empty
  std::optional<std::int32_t> fg_pgid;  // left out when unknown or not positive
  std::optional<bool> bracketed_paste;  // left out when unknown
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &InfoReply::id),
                      json::field("agent", &InfoReply::agent),
                      json::optional_field("root", &InfoReply::root),
                      json::field("cwd", &InfoReply::cwd),
                      json::field("size", &InfoReply::size),
                      json::optional_field("sizeMode", &InfoReply::size_mode),
                      json::optional_field("childPid", &InfoReply::child_pid),
                      json::optional_field("alive", &InfoReply::alive),
                      json::skip_empty("command", &InfoReply::command),
                      json::skip_empty("fgPgid", &InfoReply::fg_pgid),
                      json::skip_empty("bracketedPaste", &InfoReply::bracketed_paste)};
  }
};

// Type 0x87.
struct CaptureReply {
  std::string text;
  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &CaptureReply::text)};
  }
};

// Elements of the type 0x88 array.
struct ClientEntry {
  ClientKind kind = ClientKind::kDaemon;
  ClientRole role = ClientRole::kInteractive;
  std::uint32_t pid = 0;
  std::uint64_t last_input_at = 0;  // Unix seconds; 0 = never
  bool sizes = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &ClientEntry::kind),
                      json::field("role", &ClientEntry::role),
                      json::field("pid", &ClientEntry::pid),
                      json::field("lastInputAt", &ClientEntry::last_input_at),
                      json::field("sizes", &ClientEntry::sizes)};
  }
};

// Type 6. A null value removes the key.
struct MetaSetBody {
  std::string key;
  json::Json value;
  static constexpr auto json_fields() {
    return std::tuple{json::field("key", &MetaSetBody::key),
                      json::optional_field("value", &MetaSetBody::value)};
  }
};

// Type 10.
struct Kill {
  std::optional<std::uint64_t> grace_ms;
  static constexpr auto json_fields() {
    return std::tuple{json::skip_empty("graceMs", &Kill::grace_ms)};
  }
};

inline constexpr std::uint32_t kDefaultKillGraceMs = 3000;
inline constexpr std::uint32_t kMaxKillGraceMs = 10000;
// The grace a Kill payload asks for: 3000 ms when it is empty, does not
// decode or has no graceMs; at most 10000 ms.
std::uint32_t kill_grace_ms(std::string_view payload);

// Type 11 (Ping) and 0x8A (Pong).
struct Ping {
  std::uint64_t n = 0;
  static constexpr auto json_fields() { return std::tuple{json::field("n", &Ping::n)}; }
};

// A Ping payload's n, or 0 when it does not decode.
std::uint64_t ping_n(std::string_view payload);

// Type 13.
struct History {
  std::uint64_t from_line = 0;
  std::uint32_t count = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::optional_field("fromLine", &History::from_line),
                      json::field("count", &History::count)};
  }
};

// Type 0x8C.
struct HistoryReply {
  std::uint64_t from_line = 0;
  std::uint64_t total = 0;
  std::vector<std::string> lines;
  static constexpr auto json_fields() {
    return std::tuple{json::field("fromLine", &HistoryReply::from_line),
                      json::field("total", &HistoryReply::total),
                      json::field("lines", &HistoryReply::lines)};
  }
};

inline constexpr std::size_t kMaxHistoryReplyLines = 5000;

struct Cursor {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("col", &Cursor::col), json::field("row", &Cursor::row)};
  }
  bool operator==(const Cursor&) const = default;
};

// The terminal modes a Snapshot reports, in ascending byte order of names.
struct SnapshotModes {
  bool alt = false;
  bool app_cursor = false;
  bool app_keypad = false;
  bool bracketed_paste = false;
  bool cursor_visible = false;
  bool focus = false;
  bool mouse_click = false;
  bool mouse_drag = false;
  bool mouse_motion = false;
  bool mouse_sgr = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("alt", &SnapshotModes::alt),
                      json::field("appCursor", &SnapshotModes::app_cursor),
                      json::field("appKeypad", &SnapshotModes::app_keypad),
                      json::field("bracketedPaste", &SnapshotModes::bracketed_paste),
                      json::field("cursorVisible", &SnapshotModes::cursor_visible),
                      json::field("focus", &SnapshotModes::focus),
                      json::field("mouseClick", &SnapshotModes::mouse_click),
                      json::field("mouseDrag", &SnapshotModes::mouse_drag),
                      json::field("mouseMotion", &SnapshotModes::mouse_motion),
                      json::field("mouseSgr", &SnapshotModes::mouse_sgr)};
  }
};

// Inside type 0x82. Readers keep `modes` as a JSON value without reading it.
struct SnapshotHeader {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Cursor cursor;
  json::OrderedJson modes;
  std::uint64_t seq = 0;  // output stream offset the snapshot reflects
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("cols", &SnapshotHeader::cols), json::field("rows", &SnapshotHeader::rows),
        json::field("cursor", &SnapshotHeader::cursor),
        json::field("modes", &SnapshotHeader::modes), json::field("seq", &SnapshotHeader::seq)};
  }
};

// Type 0x8B.
struct Clipboard {
  std::string b64;  // standard Base64 with padding
  static constexpr auto json_fields() { return std::tuple{json::field("b64", &Clipboard::b64)}; }
};

// Clipboard texts longer than this are not sent.
inline constexpr std::size_t kMaxClipboardBytes = 262144;

// ---- error codes and their fixed messages -------------------------------------

namespace error_code {
inline constexpr std::string_view kHelloRequired = "hello_required";
inline constexpr std::string_view kBadVersion = "bad_version";
inline constexpr std::string_view kBadFrame = "bad_frame";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kInvalidSize = "invalid_size";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotPinner = "not_pinner";
inline constexpr std::string_view kInvalidMeta = "invalid_meta";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kSlowClient = "slow_client";
// Never sent: what a client reads in place of an error body it cannot decode.
inline constexpr std::string_view kInternal = "internal";
}  // namespace error_code

namespace error_text {
inline constexpr std::string_view kSayHelloFirst = "say Hello first";
inline constexpr std::string_view kHelloAlreadySaid = "Hello already said";
inline constexpr std::string_view kUnknownFrameType = "unknown frame type";
inline constexpr std::string_view kSizeBody = "size body";
inline constexpr std::string_view kHistoryBody = "history body";
inline constexpr std::string_view kReplyTooLarge = "reply too large";
inline constexpr std::string_view kWatcherCannotType = "a watcher cannot type";
inline constexpr std::string_view kWatcherNeverSized = "a watcher is never sized";
inline constexpr std::string_view kWatcherCannotKill = "a watcher cannot kill";
inline constexpr std::string_view kSessionEnded = "the session has ended";
inline constexpr std::string_view kNotReadingInput = "the session is not reading its input";
inline constexpr std::string_view kCannotKeepUp = "client cannot keep up";
}  // namespace error_text

// "1.0": the version a host names when it refuses a Hello's major number.
std::string proto_version_text(const ProtoVersion& v);

// ---- frame builders and payload readers ----------------------------------------

// Any record as a frame of the given type (compact JSON, declared order).
template <class R>
std::string encode_record_frame(FrameType type, const R& record) {
  return encode_frame(type, json::encode(record));
}

// A frame whose payload is {"n":<n>} (Ping or Pong).
std::string encode_counter_frame(FrameType type, std::uint64_t n);

std::string encode_error_frame(std::string_view code, std::string_view msg, bool fatal);

// A frame without payload (ReleasePin, Info, Capture, Clients, Bye).
std::string encode_empty_frame(FrameType type);

Result<ErrorMsg> decode_error_msg(std::string_view payload);

// Output (0x83): an 8-byte big-endian stream offset, then the bytes.
std::string encode_output_frame(std::uint64_t offset, std::string_view bytes);
struct OutputChunk {
  std::uint64_t offset = 0;
  std::string_view bytes;  // points into the payload
};
// Nothing when the payload is shorter than the offset.
std::optional<OutputChunk> parse_output(std::string_view payload);

// Snapshot (0x82): a 4-byte big-endian header length H, H bytes of
// SnapshotHeader JSON, then the repaint bytes.
std::string encode_snapshot_frame(const SnapshotHeader& header, std::string_view repaint);
struct Snapshot {
  SnapshotHeader header;
  std::string repaint;
};
Result<Snapshot> parse_snapshot(std::string_view payload);

}  // namespace quarlo::protocol
