// The field-substitution template engine.
#include "scaffold/template.h"

#include "support/strings.h"

namespace kestal::scaffold {
namespace {

// Turns template text into a list of literal and field pieces, then renders it by walking that
// list. Parse does all the syntax checking and records where each field stood, so Execute can fail
// only when the lookup refuses a field. The pieces own their text: the source may go away after
// parsing, and one template can be rendered repeatedly with different lookups.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

int CountLines(std::string_view s) {
  int n = 0;
  for (const char c : s) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

// The field name of "{{.Field}}" (inner text without the braces, spaces allowed around
// it), or "" when the action is anything else.
std::string FieldOf(std::string_view inner) {
  const std::string_view trimmed = support::TrimSpace(inner);
  // The size test comes first so that index 1 is valid. "{{.}}" trims to a single character and is
  // refused here.
  if (trimmed.size() < 2 || trimmed[0] != '.' || !IsIdentStart(trimmed[1])) {
    return "";
  }
  for (const char c : trimmed.substr(1)) {
    // A second dot, a space or a pipe ends up here: ".A.B" is refused at its second dot.
    if (!IsIdentChar(c)) {
      return "";
    }
  }
  return std::string(trimmed.substr(1));
}

}  // namespace

Expected<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text) {
  TextTemplate t;
  t.name_ = std::move(name);
  int line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(pos)), false, 0, 0});
      break;
    }
    if (open > pos) {
      t.pieces_.push_back({std::string(text.substr(pos, open - pos)), false, 0, 0});
    }
    // Moves the count up to the opening braces before the line is used in an error or stored in a
    // piece.
    line += CountLines(text.substr(pos, open - pos));
    // The column is a zero-based byte offset within the line. With a newline at 11 and the braces
    // at 21, it is 21 - 12 = 9.
    const size_t line_start = text.rfind('\n', open);
    const int column =
        static_cast<int>(open - (line_start == std::string_view::npos ? 0 : line_start + 1));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail("template: " + t.name_ + ":" + std::to_string(line) + ": unclosed action");
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    std::string field = FieldOf(inner);
    if (field.empty()) {
      return Fail("template: " + t.name_ + ":" + std::to_string(line) + ": unsupported action " +
                  support::Quote("{{" + std::string(inner) + "}}") +
                  " (only field substitution such as {{.Name}} is supported)");
    }
    t.pieces_.push_back({std::move(field), true, line, column});
    // Newlines inside the braces count only after the piece is stored, so its line is the one
    // where the action starts.
    line += CountLines(inner);
    pos = close + 2;
  }
  return t;
}

Expected<void> TextTemplate::Execute(const FieldLookup& lookup, std::string& out) const {
  for (const Piece& p : pieces_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    auto value = lookup(p.text);
    if (!value) {
      return Fail(value.error().WrapAs("template: " + name_ + ":" + std::to_string(p.line) + ":" +
                                       std::to_string(p.column) + ": executing \"" + name_ +
                                       "\" at <." + p.text + ">: " + value.error().what()));
    }
    // The value is appended without being scanned again, so "{{" inside a value stays plain text.
    out += *value;
  }
  return {};
}

}  // namespace kestal::scaffold
