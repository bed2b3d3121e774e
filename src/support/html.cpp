/*
 * Escapes text in a single pass over its bytes, so the '&' of a reference just written is never
 * escaped again. Reference picks the replacement for each byte under the caller's rules.
 */
#include "support/html.h"

namespace kestal::support {
namespace {

std::string_view Reference(char c, const HtmlEscapeRules& rules) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return rules.double_quote;
    case '\'':
      return rules.single_quote;
    case '+':
      return rules.plus;
    case '\0':
      return rules.nul;
    default:
      return {};
  }
}

}  // namespace

std::string HtmlEscape(std::string_view text, const HtmlEscapeRules& rules) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const std::string_view reference = Reference(c, rules);
    // Empty means the byte is copied as it is, which also carries UTF-8 sequences through whole.
    if (reference.empty()) {
      out += c;
    } else {
      out += reference;
    }
  }
  return out;
}

}  // namespace kestal::support
