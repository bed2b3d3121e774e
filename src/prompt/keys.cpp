// Key decoding.
#include "prompt/keys.h"

namespace kestal::prompt {

// Only printable ASCII becomes a rune; bytes from 128 up and the other control bytes give kNone.
KeyEvent decodeByte(unsigned char b) {
  switch (b) {
    case 3:
      return {KeyEventKind::kCtrlC, 0};
    case 8:
    case 127:
      return {KeyEventKind::kBackspace, 0};
    case 10:
    case 13:
      return {KeyEventKind::kEnter, 0};
    default:
      break;
  }
  if (b >= 32 && b <= 126) {
    return {KeyEventKind::kRune, static_cast<char32_t>(b)};
  }
  return {KeyEventKind::kNone, 0};
}

// An arrow key arrives as three bytes: for Down, 27 and '[' return nothing and only move the state
// on, then 'B' returns kDown.
std::vector<KeyEvent> KeyDecoder::Feed(unsigned char b) {
  switch (state_) {
    case State::kPlain:
      if (b == 27) {
        state_ = State::kEscape;
        return {};
      }
      return {decodeByte(b)};
    case State::kEscape:
      if (b == '[') {
        state_ = State::kBracket;
        return {};
      }
      state_ = State::kPlain;
      // No sequence after all, so one byte settles two keys: 27 then 'x' gives kEsc and the rune
      // x, in typing order.
      return {{KeyEventKind::kEsc, 0}, decodeByte(b)};
    case State::kBracket:
      state_ = State::kPlain;
      if (b == 'A') {
        return {{KeyEventKind::kUp, 0}};
      }
      if (b == 'B') {
        return {{KeyEventKind::kDown, 0}};
      }
      // The unknown final byte is used up here, so 27 '[' 'C' does not type a C.
      return {{KeyEventKind::kNone, 0}};
  }
  return {};
}

std::vector<KeyEvent> KeyDecoder::Timeout() {
  // Time settles only a lone Escape byte; after '[' the decoder goes on waiting for the final
  // byte.
  if (state_ != State::kEscape) {
    return {};
  }
  state_ = State::kPlain;
  return {{KeyEventKind::kEsc, 0}};
}

std::vector<KeyEvent> KeyDecoder::Close() {
  const State was = state_;
  state_ = State::kPlain;
  // An Escape still waiting is delivered before the end of input, so the key is not lost.
  if (was == State::kEscape) {
    return {{KeyEventKind::kEsc, 0}, {KeyEventKind::kEOF, 0}};
  }
  return {{KeyEventKind::kEOF, 0}};
}

Expected<std::string> readKey(support::ByteReader& in) {
  KESTAL_TRY_ASSIGN(const unsigned char b, in.Read(), "");
  switch (b) {
    case 3:
      return "ctrlc";
    case 10:
    case 13:
      return "enter";
    case 27: {
      auto second = in.Read();
      // A failed read after the Escape byte counts as the Escape key and is not returned as an
      // error.
      if (!second || *second != '[') {
        return "esc";
      }
      auto third = in.Read();
      if (third && *third == 'A') {
        return "up";
      }
      if (third && *third == 'B') {
        return "down";
      }
      return "esc";
    }
    case 32:
      return "space";
    case 63:
      return "?";
    default:
      return std::string(1, static_cast<char>(b));
  }
}

}  // namespace kestal::prompt
