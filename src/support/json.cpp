// JSON writing with HTML-safe escapes, as browsers and the platform expect.
#include "support/json.h"

#include <nlohmann/json.hpp>

namespace kestal::support {
namespace {

// '<', '>', '&' and U+2028/9 can only occur inside strings in serialised JSON,
// so escaping them over the whole text is exact.
std::string HtmlSafe(const std::string& text) {
  std::string out;
  // Only a lower bound: escaping '<', '>' or '&' turns one byte into six.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the second and third bytes; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string Write(const J& value, JsonIndent indent) {
  // A width of -1 makes dump write everything on one line.
  const int width = indent == JsonIndent::kTwoSpaces ? 2 : -1;
  // The false keeps non-ASCII text as raw UTF-8, which is the form HtmlSafe looks for. Escaping
  // has to follow dump, which would otherwise double the backslashes of the escapes.
  return HtmlSafe(value.dump(width, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <typename J>
Expected<J> Parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

// Deepest nesting of arrays and objects, scanning only as far as the limit allows.
bool NestsDeeperThan(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[],[]]" passes because its depth peaks at 2, while "[[[" stops at the
      // third bracket.
      if (++depth > max_depth) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with a container open, so a stray closing bracket cannot wrap the unsigned
      // depth; the parser reports such text later.
      --depth;
    }
  }
  return false;
}

}  // namespace

Expected<nlohmann::json> ParseJsonLimited(std::string_view text, size_t max_depth) {
  // Must run before the parse, so that text nested too deeply never becomes a tree.
  if (NestsDeeperThan(text, max_depth)) {
    return Fail("nesting depth exceeds " + std::to_string(max_depth));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view message = e.what();
    if (message.starts_with("[json.exception.")) {
      if (const size_t end = message.find("] "); end != std::string_view::npos) {
        // "[json.exception.parse_error.101] parse error" becomes "parse error"; the 2 covers the
        // bracket and the space.
        message.remove_prefix(end + 2);
      }
    }
    // The parser quotes the bytes it stopped at, which may be invalid UTF-8.
    std::string clean;
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x80) {
        clean += c;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        clean += "\\x";
        // High four bits first, then the low four: byte 0xC3 is written as \xc3.
        clean += kHex[static_cast<unsigned char>(c) >> 4];
        clean += kHex[static_cast<unsigned char>(c) & 15];
      }
    }
    return Fail(clean);
  }
}

std::string WriteJson(const nlohmann::json& value, JsonIndent indent) {
  return Write(value, indent);
}
std::string WriteJson(const nlohmann::ordered_json& value, JsonIndent indent) {
  return Write(value, indent);
}
Expected<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }
Expected<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

}  // namespace kestal::support
