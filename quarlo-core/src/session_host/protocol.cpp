#include "session_host/protocol.h"

#include <algorithm>
#include <cstring>

namespace quarlo::protocol {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint32_t get_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::uint64_t get_u64(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The header and payload of a frame whose payload is known to fit.
std::string frame_bytes(FrameType type, std::string_view head, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderLen + 1 + head.size() + payload.size());
  put_u32(out, static_cast<std::uint32_t>(1 + head.size() + payload.size()));
  out.push_back(static_cast<char>(type));
  out.append(head);
  out.append(payload);
  return out;
}

// Spelled out rather than built, so the bytes cannot drift with the encoder.
constexpr char kTooLargeFrame[] =
    "\x00\x00\x00\x3B\x8F"
    R"({"code":"too_large","msg":"reply too large","fatal":false})";
static_assert(sizeof kTooLargeFrame - 1 == 63);

}  // namespace

bool is_client_frame_type(std::uint8_t type) { return type >= 1 && type <= 13; }

std::string frame_error_text(const FrameError& e) {
  if (e.kind == FrameError::Kind::kTooLarge)
    return "too_large (" + std::to_string(e.length) + " bytes)";
  if (e.detail.empty()) return "bad_frame";
  return "bad_frame: " + e.detail;
}

std::string_view too_large_error_frame() {
  return std::string_view(kTooLargeFrame, sizeof kTooLargeFrame - 1);
}

std::string encode_frame(FrameType type, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return std::string(too_large_error_frame());
  return frame_bytes(type, {}, payload);
}

Result<std::string, FrameError> encode_frame_checked(FrameType type, std::string_view payload) {
  if (payload.size() > kMaxFramePayload)
    return fail(FrameError::too_large(static_cast<std::uint64_t>(payload.size()) + 1));
  return frame_bytes(type, {}, payload);
}

std::optional<FrameError> check_frame_len(std::uint32_t len) {
  if (len == 0) return FrameError::bad_frame();
  if (len > kMaxFrameLen) return FrameError::too_large(len);
  return std::nullopt;
}

Result<std::optional<HostFrame>, FrameError> take_frame(std::string& buf) {
  if (buf.size() < kFrameHeaderLen) return std::optional<HostFrame>{};
  std::uint32_t len = get_u32(buf.data());
  if (auto err = check_frame_len(len)) return fail(std::move(*err));
  if (buf.size() - kFrameHeaderLen < len) return std::optional<HostFrame>{};
  HostFrame f;
  f.type = static_cast<FrameType>(static_cast<unsigned char>(buf[kFrameHeaderLen]));
  f.payload.assign(buf, kFrameHeaderLen + 1, len - 1);
  buf.erase(0, kFrameHeaderLen + len);
  return std::optional<HostFrame>(std::move(f));
}

std::string_view client_role_word(ClientRole r) {
  for (const auto& [v, w] : json::Words<ClientRole>::table)
    if (v == r) return w;
  return {};
}

std::string_view client_kind_word(ClientKind k) {
  for (const auto& [v, w] : json::Words<ClientKind>::table)
    if (v == k) return w;
  return {};
}

bool is_applicable_size(const Size& s) {
  return s.cols >= kMinTermSize && s.cols <= kMaxTermSize && s.rows >= kMinTermSize &&
         s.rows <= kMaxTermSize;
}

std::uint32_t kill_grace_ms(std::string_view payload) {
  auto k = json::decode<Kill>(payload);
  if (!k || !k->grace_ms) return kDefaultKillGraceMs;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*k->grace_ms, kMaxKillGraceMs));
}

std::uint64_t ping_n(std::string_view payload) {
  auto p = json::decode<Ping>(payload);
  return p ? p->n : 0;
}

std::string proto_version_text(const ProtoVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string encode_counter_frame(FrameType type, std::uint64_t n) {
  return encode_record_frame(type, Ping{n});
}

std::string encode_error_frame(std::string_view code, std::string_view msg, bool fatal) {
  return encode_record_frame(FrameType::kError,
                             ErrorMsg{std::string(code), std::string(msg), fatal});
}

std::string encode_empty_frame(FrameType type) { return frame_bytes(type, {}, {}); }

Result<ErrorMsg> decode_error_msg(std::string_view payload) {
  return json::decode<ErrorMsg>(payload);
}

std::string encode_output_frame(std::uint64_t offset, std::string_view bytes) {
  if (bytes.size() > kMaxFramePayload - 8) return std::string(too_large_error_frame());
  std::string head;
  put_u64(head, offset);
  return frame_bytes(FrameType::kOutput, head, bytes);
}

std::optional<OutputChunk> parse_output(std::string_view payload) {
  if (payload.size() < 8) return std::nullopt;
  return OutputChunk{get_u64(payload.data()), payload.substr(8)};
}

std::string encode_snapshot_frame(const SnapshotHeader& header, std::string_view repaint) {
  std::string json_text = json::encode(header);
  if (json_text.size() + 4 > kMaxFramePayload ||
      repaint.size() > kMaxFramePayload - 4 - json_text.size())
    return std::string(too_large_error_frame());
  std::string head;
  head.reserve(4 + json_text.size());
  put_u32(head, static_cast<std::uint32_t>(json_text.size()));
  head.append(json_text);
  return frame_bytes(FrameType::kSnapshot, head, repaint);
}

Result<Snapshot> parse_snapshot(std::string_view payload) {
  if (payload.size() < 4) return fail("snapshot payload shorter than its header length");
  std::uint32_t h = get_u32(payload.data());
  if (payload.size() - 4 < h) return fail("snapshot header runs past the payload");
  auto header = json::decode<SnapshotHeader>(payload.substr(4, h));
  if (!header) return fail(std::move(header).error());
  return Snapshot{std::move(*header), std::string(payload.substr(4 + h))};
}

}  // namespace quarlo::protocol
