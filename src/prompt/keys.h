// Key decoding: raw terminal bytes to key events (raw prompts) and key names (selection lists).
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/terminal.h"

namespace kestal::prompt {

enum class KeyEventKind {
  kNone,  // a byte or sequence without meaning here
  kRune,  // a printable character
  kBackspace,
  kUp,
  kDown,
  kEnter,
  kEsc,
  kCtrlC,
  kEOF,  // input has ended
};

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::kNone;
  char32_t r = 0;  // the character of a kRune event

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// One byte outside an escape sequence. Only printable ASCII can be typed.
KeyEvent decodeByte(unsigned char b);

/// The decoder's state between bytes. An Escape byte is held until the next byte or
/// a timeout tells whether it starts an arrow-key sequence or stands alone.
class KeyDecoder {
 public:
  /// How long a lone Escape waits for a following byte.
  static constexpr int kEscapeWaitMs = 50;

  /// Events produced by the byte.
  std::vector<KeyEvent> Feed(unsigned char b);
  /// The escape wait ran out.
  std::vector<KeyEvent> Timeout();
  /// The input ended.
  std::vector<KeyEvent> Close();
  /// True while a lone Escape waits for its timeout.
  [[nodiscard]] bool AwaitingEscape() const { return state_ == State::kEscape; }

 private:
  enum class State { kPlain, kEscape, kBracket };
  State state_ = State::kPlain;
};

/// Reads one key directly: "enter", "up", "down", "esc", "space", "?", "ctrlc", or the
/// one-character string of the byte. A lone Escape is known only with the next byte.
Expected<std::string> readKey(support::ByteReader& in);

}  // namespace kestal::prompt
