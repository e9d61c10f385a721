#include "capture/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "attention/attention.h"
#include "attention/prompt_detection.h"
#include "attention/text_clean.h"
#include "auth/request_auth.h"
#include "capture/frame_store.h"
#include "files/uploads.h"
#include "foundation/home.h"
#include "lib/encoding.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/picture.h"
#include "lib/utf8.h"
#include "platform/proc_info.h"

namespace quarlo::feedback {
namespace {

constexpr std::string_view kEmDash = " \xE2\x80\x94 ";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::uint32_t be16(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<unsigned char>(d[at + 1]);
}

std::uint32_t be32(std::string_view d, std::size_t at) {
  return (be16(d, at) << 16) | be16(d, at + 2);
}

bool is_start_of_frame(unsigned char m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<PictureSize> png_size(std::string_view d) {
  if (d.size() < 24 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return PictureSize{be32(d, 16), be32(d, 20)};
}

// The marker walk up to the first start-of-frame marker. Every read is
// checked against the end: a frame header cut short is no size.
std::optional<PictureSize> jpeg_size(std::string_view d) {
  if (d.size() < 6) return std::nullopt;
  std::size_t i = 2;
  for (;;) {
    if (d.size() - i < 4) return std::nullopt;
    if (static_cast<unsigned char>(d[i]) != 0xFF) return std::nullopt;
    const auto m = static_cast<unsigned char>(d[i + 1]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
    } else if (m == 0xFF) {
      i += 1;
    } else if (m == 0xD9 || m == 0xDA) {
      return std::nullopt;
    } else if (is_start_of_frame(m)) {
      if (d.size() - i < 9) return std::nullopt;
      return PictureSize{be16(d, i + 7), be16(d, i + 5)};
    } else {
      i += 2 + be16(d, i + 2);
      if (i > d.size()) return std::nullopt;
    }
  }
}

bool writes_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_frame_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

Result<DecodedPicture, PictureError> decode_picture(std::string_view image) {
  std::string_view text = trim_space(image);
  std::string_view payload = text;
  if (text.size() >= 5 && text.starts_with("data:")) {
    const std::size_t marker = text.find(";base64,", 5);
    if (marker == std::string_view::npos) return fail(PictureError::kUnsupported);
    const std::string_view media = text.substr(5, marker - 5);
    if (media != "image/png" && media != "image/jpeg") return fail(PictureError::kUnsupported);
    payload = text.substr(marker + 8);
  }
  if (payload.size() > kMaxPictureText) return fail(PictureError::kTooLarge);
  auto raw = base64_decode(payload);
  if (!raw) return fail(PictureError::kUnsupported);
  if (raw->size() > kMaxPictureBytes) return fail(PictureError::kTooLarge);
  std::string bytes(raw->begin(), raw->end());

  const auto type = picture_type(bytes);
  std::optional<PictureSize> size;
  if (type == PictureType::kPng) {
    size = png_size(bytes);
  } else if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xD8 &&
             static_cast<unsigned char>(bytes[2]) == 0xFF) {
    size = jpeg_size(bytes);
  } else {
    return fail(PictureError::kUnsupported);
  }
  if (!size || size->width == 0 || size->height == 0) return fail(PictureError::kUnsupported);
  if (size->width > kMaxNoteSide || size->height > kMaxNoteSide ||
      std::uint64_t{size->width} * size->height > kMaxNotePixels)
    return fail(PictureError::kTooLarge);
  return DecodedPicture{std::move(bytes), type == PictureType::kPng ? "png" : "jpg"};
}

ScreenshotOutcome save_feedback_screenshot(const SessionDevicePins& pins,
                                           const AuthedCaller& caller,
                                           const std::optional<std::string>& session,
                                           const std::optional<DecodedPicture>& picture,
                                           const std::optional<std::string>& frame) {
  std::string bytes;
  std::string ext;
  if (picture) {
    bytes = picture->bytes;
    ext = picture->ext;
  } else if (frame) {
    if (caller.permissions.role != Role::kFull || !caller.permissions.canCapture)
      return {std::nullopt, "not_permitted"};
    FrameBytes found = is_frame_id(*frame) ? frame_bytes(*frame) : nullptr;
    if (!found) return {std::nullopt, "frame_expired"};
    bytes = *found;
    ext = picture_type(bytes) == PictureType::kPng ? "png" : "jpg";
  } else {
    return {};
  }
  if (!session || !device_may_open_session(pins, caller, *session))
    return {std::nullopt, "no_session"};

  // The uploads' own stamp: the time with ":" and "." as "-".
  auto saved = save_upload(uploads_dir(), *session, "feedback." + ext, bytes, upload_prefix());
  if (saved) return {std::move(*saved), std::nullopt};
  switch (saved.error().kind) {
    case FileError::Kind::kDenied:
      return {std::nullopt, "no_session"};
    case FileError::Kind::kQuotaExceeded:
      return {std::nullopt, "no_room"};
    default:
      log_err("feedback: could not save the screenshot: " + saved.error().log_text());
      return {std::nullopt, "save_failed"};
  }
}

std::string feedback_queue_path() { return data_file(kQueueFile); }

Result<std::string, std::string> append_feedback_queue(
    std::string_view time, std::string_view source, std::string_view description,
    const std::optional<std::string>& target, const std::optional<std::string>& screenshot) {
  const std::string path = feedback_queue_path();
  const std::string folder = parent_path(path);
  if (auto made = make_dirs(folder, 0700); !made) return fail(made.error());
  (void)::chmod(folder.c_str(), 0700);

  std::string entry = "\n## ";
  entry.append(time).append(kEmDash).append(source).append("\n");
  if (target) entry.append("- target: ").append(*target).append("\n");
  if (screenshot) entry.append("- screenshot: ").append(*screenshot).append("\n");
  entry.append("- request: ").append(description).append("\n");

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno_text(errno));
  int err = 0;
  if (!writes_all(fd.get(), entry, err)) return fail(errno_text(err));
  return path;
}

std::string feedback_note_text(const std::optional<std::string>& target,
                               std::string_view description,
                               const std::optional<std::string>& screenshot) {
  std::string body;
  if (target && !target->empty()) body.append(*target).append(kEmDash);
  body.append(description);
  if (screenshot) body.append(" (screenshot: ").append(*screenshot).append(")");

  // Control characters (C0, DEL and C1) become spaces, so the note is one
  // line and cannot steer the terminal.
  std::string note(kNotePrefix);
  note.reserve(kNotePrefix.size() + body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 32 || c == 127) {
      note += ' ';
    } else if (c == 0xC2 && i + 1 < body.size() &&
               static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(body[i + 1]) <= 0x9F) {
      note += ' ';  // U+0080..U+009F, two bytes in UTF-8
      ++i;
    } else {
      note += static_cast<char>(c);
    }
  }
  return note;
}

FrontAgent front_agent_kind(const SessionAccess& sessions, std::string_view session_id) {
  auto job = sessions.foreground ? sessions.foreground(session_id) : std::nullopt;
  if (!job) return {};
  FrontAgent out;
  out.bracketed_paste = job->bracketed_paste;
  if (job->pgid == 0 || !sessions.agent_of_argv) return out;
  // The group's id is its leader's process id.
  auto args = pid_arguments(static_cast<pid_t>(job->pgid));
  if (args) out.kind = sessions.agent_of_argv(*args);
  return out;
}

bool prompt_is_open(AttentionStore& store, std::string_view session_id,
                    const std::function<void()>& while_closed) {
  struct Look {
    bool had_record = false;
    std::uint64_t generation = 0;
  };
  const Look first = store.with_records([&](auto& records) {
    auto it = records.find(session_id);
    return it == records.end() ? Look{} : Look{true, it->second.generation};
  });

  std::optional<std::string> fresh;
  if (store.hooks.capture)
    if (auto screen = store.hooks.capture(session_id)) fresh = strip_ansi(*screen);

  return store.with_records([&](auto& records) {
    bool open;
    auto it = records.find(session_id);
    if (it == records.end()) {
      open = fresh && detect_prompt(*fresh, kScreenWindow).has_value();
    } else {
      const AttentionRecord& r = it->second;
      if (r.prompt_notified && !r.counter_at_answer) {
        open = true;
      } else if ((!first.had_record || r.generation != first.generation) &&
                 detect_prompt(r.tail, kKeptWindow)) {
        open = true;
      } else if (fresh) {
        open = detect_prompt(*fresh, kScreenWindow).has_value();
      } else {
        open = detect_prompt(r.tail, kKeptWindow).has_value();
      }
    }
    if (!open && while_closed) while_closed();
    return open;
  });
}

Delivery deliver_feedback_note(AttentionStore& store, const SessionAccess& sessions,
                               const SessionInput& hub, std::string_view note) {
  Delivery out;
  out.prompt_open = prompt_is_open(store, hub.session_id, [&] {
    const FrontAgent front = front_agent_kind(sessions, hub.session_id);
    if (!front.kind) {
      out.delivered = hub.write(note);
      return;
    }
    std::string keys;
    if (front.bracketed_paste) {
      keys.append(kPasteStart).append(note).append(kPasteEnd);
    } else {
      keys.append(note);
    }
    keys += '\r';
    out.delivered = out.submitted = hub.write(keys);
  });
  return out;
}

}  // namespace quarlo::feedback
