// Escaping text for HTML element content and quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

/// How the characters beyond '&', '<' and '>' are written; an empty reference keeps the
/// character as it is. Pages that are compared byte for byte each keep their own rules.
struct HtmlEscapeRules {
  std::string_view double_quote = "&quot;";
  std::string_view single_quote = "&#39;";
  std::string_view plus;
  std::string_view nul;
};

/// Attributes are always double-quoted, so single quotes may stay.
inline constexpr HtmlEscapeRules kHtmlDoubleQuotedOnly{.single_quote = ""};

/// Quotes as numeric references.
inline constexpr HtmlEscapeRules kHtmlNumericQuotes{.double_quote = "&#34;"};

/// The text context of a template engine: quotes numeric, '+' escaped, NUL as U+FFFD.
inline constexpr HtmlEscapeRules kHtmlTemplateText{
    .double_quote = "&#34;", .plus = "&#43;", .nul = "\xEF\xBF\xBD"};

/// '&', '<', '>' as character references, the rest as `rules` say (by default '"' and '\'').
std::string HtmlEscape(std::string_view text, const HtmlEscapeRules& rules = {});

}  // namespace kestal::support
