// String helpers, including Go-compatible quoting.
#include "support/strings.h"

#include <cstdint>

namespace kestal::support {
namespace {

// Byte-level string helpers plus a quoting routine that produces Go string syntax. The trimming
// functions return views into the caller's text, while splitting, joining, replacing and quoting
// build new strings. Quoting walks the text one UTF-8 sequence at a time: the decoder gives a code
// point and its length, the printable test decides whether the bytes are copied, and the rest is
// written as escapes.
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  // The smallest code point that needs this length; a lower result means an overlong encoding.
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this keeps the loop below inside the
  // view.
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six low bits: E2 80 A8 starts as 2, becomes 0x80 and then
    // 0x2028.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Overlong forms such as C0 80, values above the Unicode range and UTF-16 surrogates are refused
  // even though their bit patterns fit.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Close to Go's unicode.IsPrint for the characters a CLI meets.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
    return false;
  }
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && !(r >= 0xE000 && r <= 0xF8FF) &&
         r != 0xFFFE && r != 0xFFFF;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0x1 with two digits gives "01".
  for (int k = digits - 1; k >= 0; --k) {
    out += kHex[(v >> (4 * k)) & 0xF];
  }
}

}  // namespace

std::string_view TrimRightSpace(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsSpace(static_cast<unsigned char>(s[e - 1]))) {
    --e;
  }
  return s.substr(0, e);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimRightSpace(s);
  size_t b = 0;
  while (b < s.size() && IsSpace(static_cast<unsigned char>(s[b]))) {
    ++b;
  }
  return s.substr(b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    // An empty separator would be found at start for ever, so it yields the whole text as one
    // piece. Otherwise empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and an
    // empty text gives one empty piece.
    if (pos == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return std::string(s);
  }
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) {
      out += s.substr(start);
      return out;
    }
    out += s.substr(start, pos - start);
    out += to;
    // The search resumes after the match and never looks at inserted text: replacing "aa" by "b"
    // in "aaa" gives "ba".
    start = pos + from.size();
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so UTF-8 sequences stay intact and the locale plays no part.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is consumed, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kestal::support
