// The key decoder: every sequence a terminal sends for the keys the view
// uses, cut at every byte between two reads; characters assembled across
// reads; Esc told from the start of a sequence by time; sequences that are
// no key swallowed whole.
#include "tui/term/keys.h"

#include <gtest/gtest.h>

#include "support/key_names.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;
using Clock = KeyDecoder::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;

std::vector<std::string> names(const std::vector<KeyEvent>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(test::key_name(k));
  return out;
}

struct Case {
  std::string bytes;
  std::string key;
};

const std::vector<Case>& sequences() {
  static const std::vector<Case> cases = {
      {"\r", "Enter"},           {"\n", "Enter"},           {"\t", "Tab"},
      {"\x1b[Z", "BackTab"},     {"\x7f", "Backspace"},     {"\x08", "Backspace"},
      {"\x1b[A", "Up"},          {"\x1b[B", "Down"},        {"\x1b[C", "Right"},
      {"\x1b[D", "Left"},        {"\x1bOA", "Up"},          {"\x1bOB", "Down"},
      {"\x1bOC", "Right"},       {"\x1bOD", "Left"},        {"\x1b[H", "Home"},
      {"\x1b[F", "End"},         {"\x1b[1~", "Home"},       {"\x1b[4~", "End"},
      {"\x1b[7~", "Home"},       {"\x1b[8~", "End"},        {"\x1bOH", "Home"},
      {"\x1bOF", "End"},         {"\x1b[5~", "PageUp"},     {"\x1b[6~", "PageDown"},
      {"\x1b[3~", "Delete"},     {"\x1b[2~", "Insert"},     {"\x1bOP", "F1"},
      {"\x1bOQ", "F2"},          {"\x1bOR", "F3"},          {"\x1bOS", "F4"},
      {"\x1b[11~", "F1"},        {"\x1b[12~", "F2"},        {"\x1b[13~", "F3"},
      {"\x1b[14~", "F4"},        {"\x1b[15~", "F5"},        {"\x1b[17~", "F6"},
      {"\x1b[18~", "F7"},        {"\x1b[19~", "F8"},        {"\x1b[20~", "F9"},
      {"\x1b[21~", "F10"},       {"\x1b[23~", "F11"},       {"\x1b[24~", "F12"},
      {"\x1b[1;5P", "Ctrl+F1"},  {"\x1b[15;2~", "Shift+F5"}, {"\x1b[1;5A", "Ctrl+Up"},
      {"\x1b[1;2B", "Shift+Down"}, {"\x1b[1;3C", "Alt+Right"}, {"\x1b[3;5~", "Ctrl+Delete"},
      {"\x1b[1;6H", "Ctrl+Shift+Home"},
      {std::string("\x00", 1), "Ctrl+Space"}, {"\x01", "Ctrl+a"}, {"\x03", "Ctrl+c"},
      {"\x11", "Ctrl+q"},        {"\x1a", "Ctrl+z"},        {"\x1c", "Ctrl+\\"},
      {"\x1bx", "Alt+x"},        {"\x1b\x7f", "Alt+Backspace"}, {"\x1b\r", "Alt+Enter"},
      {"\x1b\x03", "Ctrl+Alt+c"}, {"\x1b\xc3\xa9", "Alt+é"},
      {"a", "a"},                {"Q", "Q"},                {" ", "Space"},
      {"\xc3\xa9", "é"},         {"\xe6\x97\xa5", "日"},    {"\xf0\x9f\x98\x80", "😀"},
  };
  return cases;
}

TEST(KeyDecoder, EverySequenceGivesOneKeyWholeOrCutAnywhere) {
  for (const auto& c : sequences()) {
    {
      KeyDecoder d;
      std::vector<KeyEvent> out;
      d.feed(c.bytes, t0, out);
      EXPECT_EQ(names(out), std::vector<std::string>{c.key}) << "whole: " << c.key;
      EXPECT_FALSE(d.deadline()) << c.key;
    }
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      KeyDecoder d;
      std::vector<KeyEvent> out;
      d.feed(std::string_view(c.bytes).substr(0, cut), t0, out);
      d.expire(t0 + 1ms, out);
      d.feed(std::string_view(c.bytes).substr(cut), t0 + 2ms, out);
      EXPECT_EQ(names(out), std::vector<std::string>{c.key}) << c.key << " cut at " << cut;
      EXPECT_FALSE(d.deadline()) << c.key;
    }
    KeyDecoder d;
    std::vector<KeyEvent> out;
    auto t = t0;
    for (char b : c.bytes) {
      d.feed(std::string_view(&b, 1), t, out);
      t += 3ms;
    }
    EXPECT_EQ(names(out), std::vector<std::string>{c.key}) << c.key << " a byte per read";
  }
}

TEST(KeyDecoder, KeysInOneReadComeInOrder) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("a\x1b[Aé\x1b[5~\r\x1bOP", t0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "Up", "é", "PageUp", "Enter", "F1"}));
}

TEST(KeyDecoder, CtrlCIsTheLetterWithControl) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x03", t0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, Key::kChar);
  EXPECT_EQ(out[0].ch, U'c');
  EXPECT_TRUE(out[0].ctrl());
  EXPECT_FALSE(out[0].alt());
  EXPECT_EQ(out[0].kind, KeyKind::kPress);
}

TEST(KeyDecoder, LoneEscapeIsEscOnceItsTimeIsUp) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x1b", t0, out);
  ASSERT_TRUE(d.deadline());
  EXPECT_EQ(*d.deadline(), t0 + kEscapeTimeout);
  d.expire(t0 + 24ms, out);
  EXPECT_TRUE(out.empty());
  d.expire(t0 + 25ms, out);
  EXPECT_EQ(names(out), std::vector<std::string>{"Esc"});
  EXPECT_FALSE(d.deadline());
  // What follows later is a key of its own, not Alt with it.
  d.feed("x", t0 + 30ms, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"Esc", "x"}));
}

TEST(KeyDecoder, SequenceBytesFiveMillisecondsApartAreOneKey) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x1b", t0, out);
  d.expire(t0 + 5ms, out);
  d.feed("[", t0 + 5ms, out);
  d.expire(t0 + 10ms, out);
  d.feed("A", t0 + 10ms, out);
  EXPECT_EQ(names(out), std::vector<std::string>{"Up"});
}

TEST(KeyDecoder, EscapeTwiceIsTwoEscKeys) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x1b\x1b", t0, out);
  d.expire(t0 + 25ms, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"Esc", "Esc"}));
}

TEST(KeyDecoder, CutOffSequencesAreSettledByTime) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"\x1b[", {"Alt+["}},
      {"\x1bO", {"Alt+O"}},
      {"\x1b[1;", {}},
      {"\x1b[200", {}},
  };
  for (const auto& [bytes, want] : cases) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed(bytes, t0, out);
    d.expire(t0 + 25ms, out);
    EXPECT_EQ(names(out), want) << bytes.substr(1);
    d.feed("z", t0 + 40ms, out);
    EXPECT_EQ(names(out).back(), "z");
  }
}

TEST(KeyDecoder, SequencesThatAreNoKeyAreSwallowedWhole) {
  const std::string cases[] = {
      "\x1b[200~",                         // start of a paste
      "\x1b[201~",                         // its end
      "\x1b[<0;1;1M",                      // an SGR mouse report
      "\x1b[<35;120;40m",                  //   and its release
      "\x1b[?1;2c",                        // a device attributes reply
      "\x1b[12;40R",                       // a cursor position report
      "\x1b[99~",                          // a key number no keyboard sends
      "\x1b[1$y",                          // intermediate bytes
      "\x1b[" + std::string(200, '1') + "A",  // parameters beyond any key's
      "\x1bOZ",
  };
  for (const auto& seq : cases) {
    for (std::size_t cut = 0; cut < seq.size(); ++cut) {
      KeyDecoder d;
      std::vector<KeyEvent> out;
      d.feed(std::string_view(seq).substr(0, cut), t0, out);
      d.feed(std::string_view(seq).substr(cut), t0 + 1ms, out);
      d.feed("k", t0 + 2ms, out);
      EXPECT_EQ(names(out), std::vector<std::string>{"k"}) << seq.substr(1) << " cut at " << cut;
    }
  }
}

TEST(KeyDecoder, PastedTextBetweenItsMarksStaysText) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x1b[200~hi\x1b[201~", t0, out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"h", "i"}));
}

TEST(KeyDecoder, InvalidBytesGiveTheReplacementCharacter) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"\xff", {"\xef\xbf\xbd"}},
      {"\x80", {"\xef\xbf\xbd"}},
      {"\xc3(", {"\xef\xbf\xbd", "("}},                // a lead byte without its continuation
      {"\xe6\x97\x1b[A", {"\xef\xbf\xbd", "Up"}},     // cut off by a sequence
      {"\xed\xa0\x80", {"\xef\xbf\xbd"}},             // a surrogate
      {"\xc0\xaf", {"\xef\xbf\xbd", "\xef\xbf\xbd"}},  // an overlong form
  };
  for (const auto& [bytes, want] : cases) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed(bytes, t0, out);
    EXPECT_EQ(names(out), want);
  }
}

}  // namespace
}  // namespace quarlo::cli::tui
