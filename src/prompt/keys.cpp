// Key decoding.
#include "prompt/keys.h"

namespace kestal::prompt {

acEvent decodeByte(unsigned char b) {
  switch (b) {
    case 3:
      return {acCtrlC, 0};
    case 8:
    case 127:
      return {acBackspace, 0};
    case 10:
    case 13:
      return {acEnter, 0};
    default:
      break;
  }
  if (b >= 32 && b <= 126) {
    return {acRune, static_cast<char32_t>(b)};
  }
  return {acNone, 0};
}

std::vector<acEvent> KeyDecoder::Feed(unsigned char b) {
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
      return {{acEsc, 0}, decodeByte(b)};
    case State::kBracket:
      state_ = State::kPlain;
      if (b == 'A') {
        return {{acUp, 0}};
      }
      if (b == 'B') {
        return {{acDown, 0}};
      }
      return {{acNone, 0}};
  }
  return {};
}

std::vector<acEvent> KeyDecoder::Timeout() {
  if (state_ != State::kEscape) {
    return {};
  }
  state_ = State::kPlain;
  return {{acEsc, 0}};
}

std::vector<acEvent> KeyDecoder::Close() {
  const State was = state_;
  state_ = State::kPlain;
  if (was == State::kEscape) {
    return {{acEsc, 0}, {acEOF, 0}};
  }
  return {{acEOF, 0}};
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
