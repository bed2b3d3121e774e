// Key decoding: raw terminal bytes to key events (raw prompts) and key names (selection lists).
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/terminal.h"

namespace kestal::prompt {

enum acEventKind {
  acNone = 0,  // a byte or sequence without meaning here
  acRune = 1,  // a printable character
  acBackspace = 2,
  acUp = 3,
  acDown = 4,
  acEnter = 5,
  acEsc = 6,
  acCtrlC = 7,
  acEOF = 8,  // input has ended
};

struct acEvent {
  acEventKind kind = acNone;
  char32_t r = 0;  // the character of an acRune event

  friend bool operator==(const acEvent&, const acEvent&) = default;
};

/// One byte outside an escape sequence. Only printable ASCII can be typed.
acEvent decodeByte(unsigned char b);

/// The decoder's state between bytes. An Escape byte is held until the next byte or
/// a timeout tells whether it starts an arrow-key sequence or stands alone.
class KeyDecoder {
 public:
  /// How long a lone Escape waits for a following byte.
  static constexpr int kEscapeWaitMs = 50;

  /// Events produced by the byte.
  std::vector<acEvent> Feed(unsigned char b);
  /// The escape wait ran out.
  std::vector<acEvent> Timeout();
  /// The input ended.
  std::vector<acEvent> Close();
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
