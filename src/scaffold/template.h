// Plain-text templates with field substitution only: "{{.Field}}" is replaced by the
// field's value, everything else is copied unchanged (no escaping of any kind).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kestal::scaffold {

/// Yields a field's text, or an error when the data has no such field.
using FieldLookup = std::function<Expected<std::string>(std::string_view field)>;

class TextTemplate {
 public:
  /// Parses the text. Fails ("template: NAME:LINE: ...") on an unclosed action or an
  /// action other than a field reference such as {{.Name}} or {{ .Name }}.
  [[nodiscard]] static Expected<TextTemplate> Parse(std::string name, std::string_view text);

  /// Appends the rendered text to `out`. A field the lookup rejects ends the run with
  /// "template: NAME:LINE:COL: executing "NAME" at <.Field>: <reason>"; whatever came
  /// before that field has already been appended.
  [[nodiscard]] Expected<void> Execute(const FieldLookup& lookup, std::string& out) const;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  struct Piece {
    std::string text;  // literal text, or the field name of an action
    bool field = false;
    int line = 0;  // position of an action, for error messages
    int column = 0;
  };

  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace kestal::scaffold
