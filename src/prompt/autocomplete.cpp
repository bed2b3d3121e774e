// The autocomplete model and its drawing.
#include "prompt/autocomplete.h"

#include <ostream>

#include "prompt/rows.h"
#include "support/strings.h"

namespace kestal::prompt {
namespace {

constexpr std::string_view kAutocompleteHint =
    "(type to search, ↑↓ pick, enter accept, esc cancel)";

// Each branch puts the highest bits in a lead byte that tells the length, then six bits in each
// byte that follows. For U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, which gives the bytes
// 0xC3 0xA9.
void AppendUtf8(std::string& s, char32_t r) {
  if (r < 0x80) {
    s.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (r >> 6)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (r >> 12)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (r >> 18)));
    s.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

AutocompleteModel newACModel() { return AutocompleteModel{}; }

void AutocompleteModel::insert(char32_t r) {
  AppendUtf8(query, r);
  // Back to the input line, so that selected() answers with the edited text and not with a
  // suggestion highlighted before the edit.
  cursor = -1;
}

void AutocompleteModel::backspace() {
  // Drop the last character, continuation bytes included.
  while (!query.empty()) {
    const auto c = static_cast<unsigned char>(query.back());
    query.pop_back();
    // Continuation bytes have the form 10xxxxxx, so the loop runs on until it has taken a byte of
    // another form, which starts the character.
    if ((c & 0xC0) != 0x80) {
      break;
    }
  }
  cursor = -1;
}

void AutocompleteModel::moveUp() {
  if (cursor >= 0) {
    --cursor;
  }
}

void AutocompleteModel::moveDown() {
  // The cast comes before the subtraction: for an empty list it gives -1 and the cursor stays put,
  // where the unsigned size would wrap to a huge number.
  if (cursor < static_cast<int>(sugg.size()) - 1) {
    ++cursor;
  }
}

void AutocompleteModel::setResults(std::string_view for_query, std::vector<Suggestion> results) {
  if (for_query != query) {
    return;
  }
  if (results.size() > kMaxShown) {
    results.resize(kMaxShown);
  }
  sugg = std::move(results);
  // An empty list gives -1 here, which is the input line.
  if (cursor >= static_cast<int>(sugg.size())) {
    cursor = static_cast<int>(sugg.size()) - 1;
  }
}

std::string AutocompleteModel::selected() const {
  if (cursor >= 0 && cursor < static_cast<int>(sugg.size())) {
    return sugg[static_cast<size_t>(cursor)].Value;
  }
  return std::string(support::TrimSpace(query));
}

void renderAutocomplete(std::ostream& out, std::string_view label, const AutocompleteModel& m,
                        std::string_view message, int width) {
  std::vector<std::string> lines;
  lines.push_back("\033[1m" + std::string(label) + "\033[0m \033[2m" +
                  std::string(kAutocompleteHint) + "\033[0m");
  // The block in reverse video stands in for the real cursor, which is hidden while the prompt is
  // drawn.
  lines.push_back("  > " + m.query + (m.cursor == -1 ? "\033[7m \033[0m" : ""));
  for (size_t i = 0; i < m.sugg.size(); ++i) {
    const Suggestion& s = m.sugg[i];
    const std::string text = !s.Label.empty() && s.Label != s.Value
                                 ? s.Value + " \033[2m— " + s.Label + "\033[0m"
                                 : s.Value;
    // Both prefixes are six columns wide, so the text does not shift when the highlight moves.
    lines.push_back(static_cast<int>(i) == m.cursor ? "    \033[36m› " + text + "\033[0m"
                                                    : "      " + text);
  }
  if (!message.empty()) {
    lines.push_back("  \033[31m" + std::string(message) + "\033[0m");
  }
  // A line longer than the terminal is wide wraps, so the way back up counts screen rows.
  int rows = 0;
  // Erases from the current row down, so it relies on the cursor being on the prompt's first row,
  // where the last step of the previous draw left it.
  out << "\033[?25l\r\033[J";
  for (const std::string& line : lines) {
    out << line << "\r\n";
    rows += LineRows(line, width);
  }
  // Every line ended in a line break, so the cursor is now one row below the last; going up by the
  // full count reaches the first.
  out << "\033[" << rows << "A";
  out.flush();
}

std::string summaryLine(std::string_view label, std::string_view value) {
  return "\033[32m+\033[0m \033[1m" + std::string(label) + "\033[0m: \033[36m" +
         std::string(value) + "\033[0m\r\n";
}

}  // namespace kestal::prompt
