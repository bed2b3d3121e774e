// Key decoding: single bytes, escape sequences with the escape timeout, direct key reads,
// and the decoder tasks of a raw input driven by hand-advanced timers.
#include <gtest/gtest.h>

#include <future>

#include "prompt/keys.h"
#include "prompt/raw_input.h"
#include "testing/fake_console.h"

namespace kestal::prompt {
namespace {

using std::chrono::milliseconds;

// Tests the decoding chain from its smallest part up: a stateless byte table, scripted steps
// through a KeyDecoder, whole key reads from a fake terminal, and two prompts on one RawInput.
// Event lists are compared in full and in order, so an extra kNone fails a case just as a missing
// key does. In the last test the prompt runs on a second thread while the test types keys and
// moves the clock.
TEST(DecodeByte, OnlyPrintableAsciiTypes) {
  const std::pair<unsigned char, KeyEvent> cases[] = {
      {3, {KeyEventKind::kCtrlC, 0}},       {8, {KeyEventKind::kBackspace, 0}},
      {127, {KeyEventKind::kBackspace, 0}}, {10, {KeyEventKind::kEnter, 0}},
      {13, {KeyEventKind::kEnter, 0}},      {32, {KeyEventKind::kRune, U' '}},
      {'a', {KeyEventKind::kRune, U'a'}},   {126, {KeyEventKind::kRune, U'~'}},
      {0, {KeyEventKind::kNone, 0}},        {9, {KeyEventKind::kNone, 0}},
      {27, {KeyEventKind::kNone, 0}},       {31, {KeyEventKind::kNone, 0}},
      {128, {KeyEventKind::kNone, 0}},      {0xC3, {KeyEventKind::kNone, 0}},
      {255, {KeyEventKind::kNone, 0}},
  };
  for (const auto& [b, want] : cases) {
    // Printed as an int, because an unsigned char would show up as a raw, often invisible,
    // character.
    SCOPED_TRACE(static_cast<int>(b));
    EXPECT_EQ(decodeByte(b), want);
  }
}

// A script step: a byte, or 'T' for the escape timeout, or 'C' for the end of input.
struct Step {
  char what;  // 'b', 'T', 'C'
  // Read for 'b' steps; a timeout or an end carries no byte and leaves it 0.
  unsigned char byte = 0;
};
Step B(unsigned char b) { return {'b', b}; }
constexpr Step kTimeout{'T'};
constexpr Step kClose{'C'};

TEST(KeyDecoder, EscapeSequencesAndTimeout) {
  const KeyEvent esc{KeyEventKind::kEsc, 0}, up{KeyEventKind::kUp, 0}, down{KeyEventKind::kDown, 0},
      none{KeyEventKind::kNone, 0}, eof{KeyEventKind::kEOF, 0};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<KeyEvent> want;
  };
  // Bytes that only advance a sequence yield nothing: the six bytes of the two other cursor keys
  // give two kNone events, one per final letter. A held Escape comes out together with the event
  // of the byte that follows it, but an end after the bracket gives kEOF without kEsc.
  const Case cases[] = {
      {"up arrow", {B(27), B('['), B('A')}, {up}},
      {"down arrow", {B(27), B('['), B('B')}, {down}},
      {"other cursor keys do nothing",
       {B(27), B('['), B('C'), B(27), B('['), B('D')},
       {none, none}},
      {"lone escape after the timeout", {B(27), kTimeout}, {esc}},
      {"escape then a letter", {B(27), B('x')}, {esc, {KeyEventKind::kRune, U'x'}}},
      {"escape then enter", {B(27), B(13)}, {esc, {KeyEventKind::kEnter, 0}}},
      {"escape at the end of input", {B(27), kClose}, {esc, eof}},
      {"end inside a sequence", {B(27), B('['), kClose}, {eof}},
      {"bracket after the timeout is typed text",
       {B(27), kTimeout, B('['), B('A')},
       {esc, {KeyEventKind::kRune, U'['}, {KeyEventKind::kRune, U'A'}}},
      {"timeout with nothing pending", {B('a'), kTimeout}, {{KeyEventKind::kRune, U'a'}}},
      {"no wait once the sequence started", {B(27), B('['), kTimeout, B('A')}, {up}},
      {"plain end", {kClose}, {eof}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder for each case, since its state carries over from step to step.
    KeyDecoder d;
    std::vector<KeyEvent> got;
    for (const Step& s : c.steps) {
      // The events of all steps are joined into one list, so a case checks their order but not
      // which step produced them.
      const auto evs = s.what == 'b' ? d.Feed(s.byte) : s.what == 'T' ? d.Timeout() : d.Close();
      got.insert(got.end(), evs.begin(), evs.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadKey, NamesKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"\r", "enter"},    {"\n", "enter"},   {"\x03", "ctrlc"}, {"\x1b[A", "up"},
      {"\x1b[B", "down"}, {"\x1b[C", "esc"}, {"\x1bx", "esc"},  {" ", "space"},
      {"?", "?"},         {"q", "q"},        {"\x1b", "esc"},  // Escape, then the end
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    testing::FakeTerminal term;
    // The extra "z" shows where the first read stopped: the second read has to return it.
    term.keyboard->Type(bytes + "z");
    term.keyboard->End();
    auto reader = term.OpenReader(0);
    auto key = readKey(*reader);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, want);
    // For a bare Escape, the "z" is the next byte that shows it stands alone, so it is used up and
    // no second key remains.
    if (bytes != "\x1b") {
      EXPECT_EQ(readKey(*reader).value(), "z") << "a key consumes exactly its bytes";
    }
  }
  testing::FakeTerminal term;
  term.keyboard->End();
  auto reader = term.OpenReader(0);
  auto key = readKey(*reader);
  // An end before the first byte is an error, not a key name.
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().Is(support::EndOfInput()));
}

// The decoder task: a lone Escape waits 50 ms on the injected timer for a following byte.
TEST(RawInput, EscapeWaitsFiftyMilliseconds) {
  testing::FakeConsole fc;
  auto in = newRawInput(fc.console());
  ASSERT_NE(in, nullptr);
  auto answer = std::async(std::launch::async, [&] { return in->confirm("Go?", true); });
  fc.keys().Type("\x1b");
  // The decoder arms the timer on its own thread; advancing the clock before that would not count
  // towards the wait.
  ASSERT_TRUE(fc.timers().WaitArmed());
  fc.timers().Advance(milliseconds(49));
  fc.keys().Type("[A");  // still in time: an arrow key, which confirm ignores
  fc.keys().Type("n");
  EXPECT_EQ(answer.get().value(), false);

  answer = std::async(std::launch::async, [&] { return in->confirm("Again?", true); });
  fc.keys().Type("\x1b");
  ASSERT_TRUE(fc.timers().WaitArmed());
  // The wait ends at exactly 50 ms, so the held Escape becomes kEsc and cancels the prompt.
  fc.timers().Advance(milliseconds(50));
  auto second = answer.get();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(errCanceled()));
  // Closing comes before the output check because it writes the final show-cursor sequence.
  in->close();
  EXPECT_EQ(fc.output().str(), "Go? [Y/n]: n\r\nAgain? [Y/n]: \033[?25h");
  // One raw and one restore call: both prompts ran within a single raw-mode session.
  EXPECT_EQ(fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
}

}  // namespace
}  // namespace kestal::prompt
