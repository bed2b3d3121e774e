// The autocomplete prompt's model and drawing: typed text, the suggestions on display,
// and which line is highlighted.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.h"
#include "support/error.h"

namespace kestal::prompt {

/// One autocomplete candidate.
struct Suggestion {
  std::string Value;  // returned when chosen
  std::string Label;  // shown beside it; may be empty

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

/// A source of candidates for the text typed so far.
using SuggestFunc = std::function<Expected<std::vector<Suggestion>>(const support::CancelToken&,
                                                                    std::string_view query)>;

/// Suggestions returned for one query text.
struct QueryResult {
  std::string query;
  std::vector<Suggestion> sugg;
};

struct AutocompleteModel {
  static constexpr size_t kMaxShown = 8;

  std::string query;             // UTF-8
  std::vector<Suggestion> sugg;  // at most kMaxShown
  int cursor = -1;               // highlighted suggestion; -1 is the input line

  void insert(char32_t r);
  void backspace();
  void moveUp();
  void moveDown();
  /// Shows results only if they answer the text typed now.
  void setResults(std::string_view for_query, std::vector<Suggestion> results);
  /// The highlighted suggestion's value, else the typed text trimmed.
  [[nodiscard]] std::string selected() const;
};

AutocompleteModel newACModel();

/// Draws the prompt area and moves the terminal cursor back to its first row, counting
/// the rows that lines longer than `width` columns wrap onto.
void renderAutocomplete(std::ostream& out, std::string_view label, const AutocompleteModel& m,
                        std::string_view message, int width = 80);

/// The one-line summary that replaces a finished prompt.
std::string summaryLine(std::string_view label, std::string_view value);

}  // namespace kestal::prompt
