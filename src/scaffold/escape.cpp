// Escapers for the three contexts the web-app generator writes card text into.
#include "scaffold/escape.h"

#include <nlohmann/json.hpp>

#include "support/html.h"
#include "support/json.h"

namespace kestal::scaffold {
namespace {

// Both separators take three bytes, which lets the two escapers below skip either one by
// kLineSeparator.size().
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

void AppendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

}  // namespace

std::string jsonString(std::string_view s) {
  return support::WriteJson(nlohmann::json(std::string(s)), support::JsonIndent::kCompact);
}

std::string sanitizeComment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out += ' ';
      // Skips all three bytes at once; the loop header does not advance i.
      i += kLineSeparator.size();
      continue;
    }
    // CR and LF are replaced one by one, so a CRLF pair becomes two spaces.
    out += (s[i] == '\r' || s[i] == '\n') ? ' ' : s[i];
    ++i;
  }
  return out;
}

std::string commentType(std::string_view content_type) {
  return content_type.empty() ? std::string("unknown") : sanitizeComment(content_type);
}

std::string htmlEscape(std::string_view text) {
  return support::HtmlEscape(text, support::kHtmlDoubleQuotedOnly);
}

std::string jsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and pass for control
    // characters in the default branch.
    const auto c = static_cast<unsigned char>(s[i]);
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      AppendUnicodeEscape(out, rest.starts_with(kLineSeparator) ? 0x2028 : 0x2029);
      // Two bytes here; the loop's ++i adds the third.
      i += kLineSeparator.size() - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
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
      case '\'':
      case '"':
      case '<':
      case '>':
      case '&':
      case '+':
      case '`':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendUnicodeEscape(out, c);
        } else {
          // Bytes of other UTF-8 characters pass through unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace kestal::scaffold
