#include "preview/preview_response.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/numbers.h"
#include "lib/regex.h"
#include "lib/utf8.h"
#include "preview/preview_rewrite.h"
#include "preview/preview_state.h"
#include "preview/preview_upstream.h"

namespace quarlo {
namespace {

// Decoders write into this much room at a time.
constexpr std::size_t kDecodeChunk = 65536;

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at every CR LF (empty pieces kept), maps each line and joins the
// results with CR LF again.
template <class F>
std::string map_crlf_lines(std::string_view head, F f) {
  std::string out;
  out.reserve(head.size() + 32);
  std::size_t start = 0;
  for (std::size_t number = 0;; ++number) {
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += f(line, number);
    if (end == std::string_view::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

// A hexadecimal chunk size with an optional "+"; nothing for an empty text,
// a lone sign, any other character or more than 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_hex_u64(text);
}

// The size of a chunk size line: its text before the first ";", trimmed.
std::optional<std::uint64_t> chunk_size_of_line(std::string_view line) {
  return parse_chunk_size(trim_space(line.substr(0, line.find(';'))));
}

// Appends without letting the string's room grow past the held-body limit
// (the usual doubling would reach almost twice the limit).
void append_capped(std::string& out, const void* data, std::size_t n) {
  const std::size_t need = out.size() + n;
  if (need > out.capacity())
    reserve_exactly(out, std::max(need, std::min(out.capacity() * 2, kMaxHeldBody)));
  out.append(static_cast<const char*>(data), n);
}

// zlib's inflate with the given window bits; gzip members may follow one
// another. Nothing when damaged, cut short or larger than the limit.
std::optional<std::string> inflate_all(std::string_view in, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<unsigned char> chunk(kDecodeChunk);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  bool ok = false;
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    // With fresh room every time, anything but progress means damaged data
    // or data that end before the stream does.
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - zs.avail_out;
    if (out.size() + produced > kMaxHeldBody) break;
    append_capped(out, chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; anything after the end of zlib or
      // raw data is ignored.
      if (zs.avail_in > 0 && window_bits > MAX_WBITS && inflateReset(&zs) == Z_OK) continue;
      ok = true;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

// Brotli's decoder keeps a window of up to 16 MiB that a stream announces;
// its allocations share a budget, so a stream that asks for more than a
// held body could use fails like one that decodes past the limit.
constexpr std::size_t kBrotliBudget = kMaxHeldBody + 256 * 1024;
constexpr std::size_t kBrotliHeader = alignof(std::max_align_t);

struct BrotliBudget {
  std::size_t used = 0;
};

void* brotli_alloc(void* opaque, std::size_t n) {
  auto* budget = static_cast<BrotliBudget*>(opaque);
  if (n > kBrotliBudget - budget->used) return nullptr;
  auto* block = static_cast<char*>(std::malloc(n + kBrotliHeader));
  if (!block) return nullptr;
  std::memcpy(block, &n, sizeof n);
  budget->used += n;
  return block + kBrotliHeader;
}

void brotli_free(void* opaque, void* p) {
  if (!p) return;
  auto* block = static_cast<char*>(p) - kBrotliHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  static_cast<BrotliBudget*>(opaque)->used -= n;
  std::free(block);
}

std::optional<std::string> brotli_all(std::string_view in) {
  BrotliBudget budget;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(brotli_alloc, brotli_free, &budget);
  if (!s) return std::nullopt;
  std::string out;
  std::vector<std::uint8_t> chunk(kDecodeChunk);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  bool ok = false;
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    const auto rc =
        BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = chunk.size() - avail_out;
    if (out.size() + produced > kMaxHeldBody) break;
    append_capped(out, chunk.data(), produced);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      ok = true;
      break;
    }
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // damaged, or cut short
  }
  BrotliDecoderDestroyInstance(s);
  if (!ok) return std::nullopt;
  return out;
}

const Regex& url_host_pattern() {
  static const Regex* re = new Regex("(?i)(https?)://([a-z0-9.-]+)(?::\\d+)?");
  return *re;
}

}  // namespace

void reserve_exactly(std::string& s, std::size_t room) {
  if (s.capacity() >= room) return;
  // A fresh string's reserve allocates what it is asked for; a grown one's
  // may double instead.
  std::string bigger;
  bigger.reserve(room);
  bigger.append(s);
  s.swap(bigger);
}

std::string rewrite_location_headers(std::string_view head,
                                     const std::optional<std::string>& rewrite_host,
                                     const std::optional<std::string>& public_origin) {
  if (!public_origin) return std::string(head);
  bool changed = false;
  std::string out = map_crlf_lines(head, [&](std::string_view line, std::size_t number) {
    return rewrite_location_line(line, number, rewrite_host, *public_origin, changed);
  });
  return changed ? out : std::string(head);
}

std::string rewrite_set_cookie_headers(std::string_view head, bool keep_secure) {
  return map_crlf_lines(head, [&](std::string_view line, std::size_t number) {
    return rewrite_set_cookie_line(line, number, keep_secure);
  });
}

std::string rewrite_response_head(std::string_view head, bool set_cookie, std::string_view token,
                                  bool https, const std::optional<std::string>& rewrite_host,
                                  const std::optional<std::string>& public_origin) {
  std::string out(head);
  if (set_cookie && out.ends_with("\r\n")) {
    out.insert(out.size() - 2, preview_cookie_line(token, https));
  }
  out = rewrite_location_headers(out, rewrite_host, public_origin);
  return rewrite_set_cookie_headers(out, https);
}

std::optional<BodyRewritePlan> body_rewrite_plan(std::string_view head,
                                                 const std::optional<OriginPair>& origin_pair,
                                                 bool learn) {
  const std::string type = ascii_lowered(header_value(head, "content-type").value_or(""));
  const std::string encoding =
      ascii_lowered(trim_space(header_value(head, "content-encoding").value_or("")));
  if (!(encoding.empty() || encoding == "br" || encoding == "gzip" || encoding == "x-gzip" ||
        encoding == "deflate" || encoding == "identity"))
    return std::nullopt;
  const std::uint16_t status = response_status(head);
  if (!((status >= 200 && status <= 299 && status != 204) || (status >= 400 && status <= 599)))
    return std::nullopt;
  const bool page = type.starts_with("text/html") || type.starts_with("text/css");
  const bool script = type.find("javascript") != std::string::npos ||
                      type.find("json") != std::string::npos ||
                      type.starts_with("text/ecmascript");
  if (origin_pair && (page || script)) return BodyRewritePlan{encoding, origin_pair, false};
  if (!origin_pair && learn && page) return BodyRewritePlan{encoding, std::nullopt, true};
  return std::nullopt;
}

std::optional<ResponseBody> take_held_body(std::string& held, bool chunked,
                                           std::optional<std::uint64_t> length) {
  if ((length && *length > kMaxHeldBody) || (!length && !chunked))
    return ResponseBody{false, std::exchange(held, {})};
  if (!chunked) {
    if (held.size() < *length) return std::nullopt;
    held.resize(static_cast<std::size_t>(*length));
    return ResponseBody{true, std::exchange(held, {})};
  }
  // First walk the chunk heads only; the data are moved to the front once
  // the body is known to be complete, so a body arriving in many reads is
  // walked many times but moved once.
  std::size_t at = 0;
  std::uint64_t collected = 0;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (;;) {
    const std::size_t crlf = held.find("\r\n", at);
    if (crlf == std::string::npos) return std::nullopt;
    auto size = chunk_size_of_line(std::string_view(held).substr(at, crlf - at));
    if (!size) return std::nullopt;  // more bytes may yet make sense of it
    if (*size == 0) break;
    if (*size > kMaxHeldBody - collected) return ResponseBody{false, std::exchange(held, {})};
    const std::size_t data = crlf + 2;
    if (held.size() - data < *size + 2) return std::nullopt;
    pieces.emplace_back(data, static_cast<std::size_t>(*size));
    collected += *size;
    at = data + static_cast<std::size_t>(*size) + 2;
  }
  std::size_t out = 0;
  for (auto [offset, n] : pieces) {
    std::memmove(held.data() + out, held.data() + offset, n);
    out += n;
  }
  held.resize(out);
  return ResponseBody{true, std::exchange(held, {})};
}

std::optional<std::string> decode_content(std::string_view encoding, std::string_view body) {
  if (encoding.empty() || encoding == "identity") {
    if (body.size() > kMaxHeldBody) return std::nullopt;
    return std::string(body);
  }
  if (encoding == "gzip" || encoding == "x-gzip") return inflate_all(body, 16 + MAX_WBITS);
  if (encoding == "deflate") {
    if (auto z = inflate_all(body, MAX_WBITS)) return z;
    return inflate_all(body, -MAX_WBITS);
  }
  if (encoding == "br") return brotli_all(body);
  return std::nullopt;
}

std::optional<std::string> learn_dev_host(std::string_view text, bool https) {
  struct Count {
    std::string host;
    std::size_t n = 0;
  };
  std::vector<Count> counts;  // in the order of each host's first counted match
  std::size_t total = 0;
  for (auto [offset, length] : url_host_pattern().find_all(text)) {
    const std::string match = ascii_lowered(text.substr(offset, length));
    const std::size_t sep = match.find("://");
    const bool secure = match.compare(0, sep, "https") == 0;
    std::string_view host = std::string_view(match).substr(sep + 3);
    host = host.substr(0, host.find(':'));
    const bool local = is_local_dev_host(host);
    if (secure ? !local : !(https || local)) continue;
    auto parsed = parse_rewrite_host(host);
    if (!parsed) continue;
    ++total;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const Count& c) { return c.host == *parsed; });
    if (it == counts.end())
      counts.push_back({*parsed, 1});
    else
      ++it->n;
  }
  if (total < 3) return std::nullopt;
  const Count* best = nullptr;
  for (const auto& c : counts)
    if (!best || c.n > best->n) best = &c;
  if (best->n * 2 < total) return std::nullopt;
  return best->host;
}

std::string rewrite_response_body(const BodyRewritePlan& plan, std::string_view body,
                                  std::string_view head,
                                  const std::optional<std::string>& public_origin, bool https,
                                  PreviewState& state, std::string_view token) {
  RewrittenAnswer answer =
      rewrite_response_answer(plan, std::string(body), head, public_origin, https, state, token);
  answer.head += answer.body;
  answer.head += answer.rest;
  return std::move(answer.head);
}

RewrittenAnswer rewrite_response_answer(
    const BodyRewritePlan& plan, std::string body, std::string_view head,
    const std::optional<std::string>& public_origin, bool https, PreviewState& state,
    std::string_view token, const OffloadJob& offload) {
  // A body sent as it is needs no copy before its text is made, and none at
  // all when it is valid UTF-8 already.
  const bool identity = plan.content_encoding.empty() || plan.content_encoding == "identity";
  std::optional<std::string> decoded;
  if (!identity) decoded = decode_content(plan.content_encoding, body);
  if (identity ? body.size() > kMaxHeldBody : !decoded)
    return {rebuild_response_head(head, body.size(), true), std::move(body)};
  std::string text;
  if (identity && is_valid_utf8(body))
    text = std::move(body);
  else
    text = utf8_lossy(identity ? std::string_view(body) : std::string_view(*decoded));
  decoded.reset();

  std::optional<std::string> dev_host;
  if (plan.origin_pair) {
    dev_host = plan.origin_pair->first;
  } else if (plan.learn) {
    dev_host = learn_dev_host(text, https);
    // A grant that left the table meanwhile stores nothing; this answer is
    // still rewritten with the host.
    if (dev_host) state.store_learned_host(token, *dev_host);
  }
  if (dev_host && public_origin) {
    if (auto host = parse_rewrite_host(*dev_host)) {
      std::string_view origin = *public_origin;
      while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
      // The text is valid UTF-8 (checked, or made so by utf8_lossy), and
      // whole characters replaced by valid text keep it so.
      DevHostBlocks blocks = rewrite_dev_host_urls_in_blocks(text, *host, origin, offload);
      std::string rebuilt =
          rebuild_response_head(head, blocks.first.size() + blocks.second.size(), false);
      return {std::move(rebuilt), std::move(blocks.first), std::move(blocks.second)};
    }
  }
  std::string rebuilt = rebuild_response_head(head, text.size(), false);
  return {std::move(rebuilt), std::move(text), {}};
}

bool ChunkedEndScanner::end_size_line() {
  std::string_view line = trim_space_end(line_);
  auto size = chunk_size_of_line(line);
  line_.clear();
  if (!size) return false;
  if (*size == 0) {
    phase_ = Phase::kTrailer;
  } else {
    remaining_ = *size;
    phase_ = Phase::kData;
  }
  return true;
}

std::size_t ChunkedEndScanner::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && state_ == State::kMore) {
    switch (phase_) {
      case Phase::kSizeLine:
      case Phase::kTrailer: {
        const std::size_t lf = bytes.find('\n', i);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        line_.append(bytes.substr(i, end - i));
        // A CR before the LF does not count towards the limit.
        const std::size_t counted =
            line_.size() - (lf != std::string_view::npos && line_.ends_with('\r') ? 1 : 0);
        if (counted > kMaxChunkLine + (lf == std::string_view::npos ? 1 : 0)) {
          state_ = State::kFailed;
          return end;
        }
        if (lf == std::string_view::npos) return bytes.size();
        i = lf + 1;
        if (phase_ == Phase::kSizeLine) {
          if (!end_size_line()) {
            state_ = State::kFailed;
            return i;
          }
        } else {
          const bool empty = trim_space_end(line_).empty();
          line_.clear();
          if (empty) state_ = State::kDone;
        }
        break;
      }
      case Phase::kData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          remaining_ = 2;
          phase_ = Phase::kDataEnd;
        }
        break;
      }
      case Phase::kDataEnd: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::kSizeLine;
        break;
      }
    }
  }
  return i;
}

}  // namespace quarlo
