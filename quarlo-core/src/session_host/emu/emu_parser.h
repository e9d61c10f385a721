// Byte parser for terminal output, after the well-known DEC/ANSI state
// diagram, with UTF-8 decoding in the ground state.
//
// All state lives in the parser, so a sequence or a UTF-8 character cut at
// the end of one chunk is completed by the next. Decoded actions go to a sink
// given as a template argument: no virtual call per byte. A sink provides
//   print_ascii(const char* p, std::size_t n)   printable ASCII run
//   print(char32_t cp)                          any other character
//   execute(std::uint8_t c0)                    C0 control
//   esc(const EscSeq&)                          escape sequence
//   csi(const CsiSeq&)                          control sequence
//   osc(std::string_view payload)               operating system command
// Device control strings, SOS, PM and APC are consumed and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarlo::emu {

struct CsiSeq {
  static constexpr int kMaxParams = 32;
  static constexpr std::uint16_t kMaxValue = 65535;

  std::uint16_t params[kMaxParams] = {};
  int count = 0;              // parameters given (an empty one counts, as 0)
  std::uint32_t sub_mask = 0; // bit i: parameter i followed a ':'
  std::uint8_t prefix = 0;    // one of < = > ? before the parameters, or 0
  std::uint8_t inter[2] = {};
  int inter_count = 0;
  std::uint8_t final = 0;

  // Parameter i, or `def` when absent or 0.
  std::uint16_t param(int i, std::uint16_t def) const {
    return i < count && params[i] != 0 ? params[i] : def;
  }
  std::uint16_t raw(int i) const { return i < count ? params[i] : 0; }
  bool is_sub(int i) const { return i < count && (sub_mask >> i) & 1u; }
  std::uint8_t intermediate() const { return inter_count ? inter[0] : 0; }
};

struct EscSeq {
  std::uint8_t inter[2] = {};
  int inter_count = 0;
  std::uint8_t final = 0;
  std::uint8_t intermediate() const { return inter_count ? inter[0] : 0; }
};

class Parser {
 public:
  // Longest OSC payload kept; a longer string is dropped whole, so no input
  // grows the parser without bound. Large enough for an OSC 52 clipboard
  // store of what a client can receive in one frame.
  static constexpr std::size_t kMaxOscBytes = 1 << 20;

  template <class Sink>
  void feed(std::string_view bytes, Sink& sink);

  // Back to the ground state, dropping any partial sequence or character.
  void reset();

  // Between sequences and characters: the next byte starts something new.
  bool at_rest() const { return state_ == State::Ground && utf8_need_ == 0; }
  // Only a UTF-8 character is unfinished.
  bool mid_character() const { return state_ == State::Ground && utf8_need_ != 0; }

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    OscString,
    IgnoreString,  // SOS, PM, APC and ignored device control strings
  };

  // Whether any of the eight bytes at p is outside 0x20..0x7E.
  static bool has_non_printable(const std::uint8_t* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const std::uint64_t from_del = (w + kOnes * (0x7F - 0x7E)) | w;
    return ((below_space | from_del) & kHigh) != 0;
  }
  void clear_sequence() {
    csi_.count = 0;
    csi_.sub_mask = 0;
    csi_.prefix = 0;
    csi_.inter_count = 0;
    param_index_ = 0;
    overflow_ = false;
  }
  void collect(std::uint8_t b) {
    if (csi_.inter_count < 2) csi_.inter[csi_.inter_count++] = b;
    else overflow_ = true;
  }
  void param_byte(std::uint8_t b) {
    if (csi_.count == 0) {
      csi_.count = 1;
      csi_.params[0] = 0;
    }
    if (b >= '0' && b <= '9') {
      if (param_index_ >= CsiSeq::kMaxParams) return;
      std::uint32_t v = csi_.params[param_index_] * 10u + (b - '0');
      csi_.params[param_index_] = static_cast<std::uint16_t>(v > CsiSeq::kMaxValue ? CsiSeq::kMaxValue : v);
      return;
    }
    // ';' or ':'
    if (param_index_ + 1 >= CsiSeq::kMaxParams) {
      param_index_ = CsiSeq::kMaxParams;
      return;
    }
    ++param_index_;
    csi_.params[param_index_] = 0;
    if (b == ':') csi_.sub_mask |= 1u << param_index_;
    csi_.count = param_index_ + 1;
  }
  void osc_byte(std::uint8_t b) {
    if (osc_.size() < kMaxOscBytes) osc_.push_back(static_cast<char>(b));
    else osc_overflow_ = true;
  }
  template <class Sink>
  void osc_end(Sink& sink);
  template <class Sink>
  void csi_end(std::uint8_t final, Sink& sink) {
    csi_.final = final;
    if (!overflow_) sink.csi(csi_);
    state_ = State::Ground;
  }
  template <class Sink>
  void utf8_byte(std::uint8_t b, Sink& sink);
  template <class Sink>
  void utf8_flush(Sink& sink) {
    if (utf8_need_) {
      utf8_need_ = 0;
      sink.print(U'\uFFFD');
    }
  }

  State state_ = State::Ground;
  CsiSeq csi_;
  int param_index_ = 0;
  bool overflow_ = false;  // too many intermediates: the sequence is ignored
  std::string osc_;
  bool osc_overflow_ = false;
  // UTF-8 character in progress.
  std::uint32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;  // continuation bytes still expected
  std::uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // range of the next one
};

inline void Parser::reset() {
  state_ = State::Ground;
  clear_sequence();
  osc_.clear();
  osc_overflow_ = false;
  utf8_need_ = 0;
}

template <class Sink>
void Parser::osc_end(Sink& sink) {
  if (!osc_overflow_) sink.osc(std::string_view(osc_));
  osc_.clear();
  // A huge string (a clipboard store) should not pin its buffer for good.
  if (osc_.capacity() > 65536) std::string().swap(osc_);
  osc_overflow_ = false;
}

template <class Sink>
void Parser::utf8_byte(std::uint8_t b, Sink& sink) {
  if (utf8_need_) {
    if (b >= utf8_lo_ && b <= utf8_hi_) {
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3Fu);
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      if (--utf8_need_ == 0) sink.print(static_cast<char32_t>(utf8_cp_));
      return;
    }
    // A broken sequence: one replacement for what came so far, then this
    // byte starts afresh.
    utf8_need_ = 0;
    sink.print(U'\uFFFD');
  }
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_cp_ = b & 0x1Fu;
    utf8_need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_cp_ = b & 0x0Fu;
    utf8_need_ = 2;
    if (b == 0xE0) utf8_lo_ = 0xA0;
    if (b == 0xED) utf8_hi_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_cp_ = b & 0x07u;
    utf8_need_ = 3;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;
  } else {
    sink.print(U'\uFFFD');
  }
}

template <class Sink>
void Parser::feed(std::string_view bytes, Sink& sink) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::uint8_t b = *p;
    if (state_ == State::Ground && utf8_need_ == 0 && b >= 0x20 && b < 0x7F) {
      const auto* run = p;
      // Eight bytes a step while none is a control or beyond ASCII; the
      // byte loop then finds where the run ends.
      while (end - p >= 8 && !has_non_printable(p)) p += 8;
      while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
      sink.print_ascii(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      continue;
    }
    ++p;
    // Transitions from any state.
    if (b == 0x1B) {
      utf8_flush(sink);
      if (state_ == State::OscString) osc_end(sink);
      state_ = State::Escape;
      clear_sequence();
      continue;
    }
    if (b == 0x18 || b == 0x1A) {
      utf8_flush(sink);
      osc_.clear();
      osc_overflow_ = false;
      state_ = State::Ground;
      sink.execute(b);
      continue;
    }
    switch (state_) {
      case State::Ground:
        if (b < 0x20) {
          utf8_flush(sink);
          sink.execute(b);
        } else if (b == 0x7F) {
          utf8_flush(sink);
        } else if (b >= 0x80) {
          utf8_byte(b, sink);
        } else {
          // Printable ASCII ending a broken UTF-8 sequence.
          utf8_flush(sink);
          sink.print_ascii(reinterpret_cast<const char*>(p - 1), 1);
        }
        break;
      case State::Escape:
        if (b < 0x20) {
          sink.execute(b);
        } else if (b < 0x30) {
          collect(b);
          state_ = State::EscapeIntermediate;
        } else if (b == '[') {
          state_ = State::CsiEntry;
        } else if (b == ']') {
          osc_.clear();
          osc_overflow_ = false;
          state_ = State::OscString;
        } else if (b == 'P') {
          state_ = State::DcsEntry;
        } else if (b == 'X' || b == '^' || b == '_') {
          state_ = State::IgnoreString;
        } else if (b < 0x7F) {
          EscSeq e;
          e.final = b;
          sink.esc(e);
          state_ = State::Ground;
        }
        break;
      case State::EscapeIntermediate:
        if (b < 0x20) {
          sink.execute(b);
        } else if (b < 0x30) {
          collect(b);
        } else if (b < 0x7F) {
          if (!overflow_) {
            EscSeq e;
            e.inter[0] = csi_.inter[0];
            e.inter[1] = csi_.inter[1];
            e.inter_count = csi_.inter_count;
            e.final = b;
            sink.esc(e);
          }
          state_ = State::Ground;
        }
        break;
      case State::CsiEntry:
      case State::CsiParam:
        if (b < 0x20) {
          sink.execute(b);
        } else if (b < 0x30) {
          collect(b);
          state_ = State::CsiIntermediate;
        } else if (b <= 0x3B) {
          param_byte(b);
          state_ = State::CsiParam;
        } else if (b < 0x40) {
          if (state_ == State::CsiEntry) {
            csi_.prefix = b;
            state_ = State::CsiParam;
          } else {
            state_ = State::CsiIgnore;
          }
        } else if (b < 0x7F) {
          csi_end(b, sink);
        }
        break;
      case State::CsiIntermediate:
        if (b < 0x20) {
          sink.execute(b);
        } else if (b < 0x30) {
          collect(b);
        } else if (b < 0x40) {
          state_ = State::CsiIgnore;
        } else if (b < 0x7F) {
          csi_end(b, sink);
        }
        break;
      case State::CsiIgnore:
        if (b < 0x20) sink.execute(b);
        else if (b >= 0x40 && b < 0x7F) state_ = State::Ground;
        break;
      case State::DcsEntry:
      case State::DcsParam:
      case State::DcsIntermediate:
        // Nothing this terminal answers comes as a device control string:
        // its body is skipped up to the string terminator.
        if (b >= 0x40 && b < 0x7F) state_ = State::DcsPassthrough;
        else if (b >= 0x20 && b < 0x40) state_ = b < 0x30 ? State::DcsIntermediate : State::DcsParam;
        break;
      case State::DcsPassthrough:
      case State::IgnoreString:
        break;
      case State::OscString:
        if (b == 0x07) {
          osc_end(sink);
          state_ = State::Ground;
        } else if (b >= 0x20) {
          osc_byte(b);
        }
        break;
    }
  }
}

}  // namespace quarlo::emu
