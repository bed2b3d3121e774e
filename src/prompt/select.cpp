// The arrow-key selection list: raw mode for the one call, a list redrawn in place.
#include "prompt/select.h"

#include <charconv>
#include <cstdlib>
#include <ostream>

#include "prompt/autocomplete.h"
#include "prompt/keys.h"
#include "support/strings.h"
#include "support/terminal.h"

namespace kestal::prompt {
namespace {

constexpr std::string_view kSelectHint = "(↑↓ navigate, enter select, ? help)";

void Render(std::ostream& out, std::string_view label, const std::vector<std::string>& options,
            int cursor, int rows) {
  out << "\r\033[J\033[1m" << label << "\033[0m \033[2m" << kSelectHint << "\033[0m\r\n";
  for (int i = 0; i < static_cast<int>(options.size()); ++i) {
    if (i == cursor) {
      out << "  \033[36m> " << options[i] << "\033[0m\r\n";
    } else {
      out << "    " << options[i] << "\r\n";
    }
  }
  out << "\033[" << rows << "A";
  out.flush();
}

// Rows the list takes, counted once: the label and hint, then every option behind its
// four-column marker.
int ListRows(std::string_view label, const std::vector<std::string>& options, int width) {
  int rows = LineRows(std::string(label) + " " + std::string(kSelectHint), width);
  for (const auto& option : options) {
    rows += LineRows("    " + option, width);
  }
  return rows;
}

// One line typed on a terminal in its ordinary line mode, without the line feed. A line
// cut short by the end of input is no answer.
Expected<std::string> ReadTypedLine(support::ByteReader& reader) {
  std::string line;
  for (;;) {
    KESTAL_TRY_ASSIGN(const unsigned char c, reader.Read(), "");
    if (c == '\n') {
      return line;
    }
    line.push_back(static_cast<char>(c));
  }
}

// The form for a terminal that cannot move its cursor: a numbered list and the number.
Expected<int> SelectByNumber(Console& console, std::string_view label,
                             const std::vector<std::string>& options, int selected,
                             std::string_view help) {
  std::ostream& out = console.out;
  const int count = static_cast<int>(options.size());
  out << label << "\n";
  for (int i = 0; i < count; ++i) {
    out << "  " << i + 1 << ") " << options[static_cast<size_t>(i)]
        << (i == selected ? " (default)" : "") << "\n";
  }
  const auto reader = console.terminal.OpenReader(console.in_fd);
  for (;;) {
    out << "Choose [1-" << count << "]: " << std::flush;
    auto line = ReadTypedLine(*reader);
    if (!line) {
      if (line.error().Is(support::EndOfInput())) {
        return selected;
      }
      return Fail(std::move(line.error()));
    }
    const std::string_view answer = support::TrimSpace(*line);
    if (answer.empty()) {
      return selected;
    }
    if (answer == "?") {
      out << help << "\n\n";
      continue;
    }
    int number = 0;
    const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
    if (ec == std::errc() && end == answer.data() + answer.size() && number >= 1 &&
        number <= count) {
      return number - 1;
    }
    out << "  Enter a number from 1 to " << count << ".\n";
  }
}

}  // namespace

Expected<int> InteractiveSelect(Console& console, std::string_view label,
                                const std::vector<std::string>& options, int selected,
                                std::string_view help) {
  support::Terminal& term = console.terminal;
  if (!term.IsTerminal(console.in_fd)) {
    return selected;
  }
  if (console.dumb) {
    return SelectByNumber(console, label, options, selected, help);
  }
  auto saved = term.MakeRaw(console.in_fd);
  if (!saved) {
    return selected;
  }
  std::ostream& out = console.out;
  // Restores the settings; a failure to restore is not worth more than the answer.
  auto restore = [&] { (void)term.Restore(console.in_fd, *saved); };
  const auto reader = term.OpenReader(console.in_fd);

  const int rows = ListRows(label, options, TerminalWidth(console));

  int cursor = selected;
  out << "\033[?25l";
  Render(out, label, options, cursor, rows);
  for (;;) {
    auto key = readKey(*reader);
    if (!key) {
      out << "\033[?25h";
      out.flush();
      restore();
      return Fail(std::move(key.error()));
    }
    if (*key == "up") {
      if (cursor > 0) {
        --cursor;
      }
    } else if (*key == "down") {
      if (cursor < static_cast<int>(options.size()) - 1) {
        ++cursor;
      }
    } else if (*key == "?") {
      out << "\r\033[J" << support::ReplaceAll(help, "\n", "\r\n") << "\r\n\r\n";
    } else if (*key == "ctrlc") {
      out << "\r\n\033[J\033[?25h";
      out.flush();
      restore();
      return Fail(InterruptedError());
    } else if (*key == "enter") {
      out << "\r\033[J" << summaryLine(label, options[static_cast<size_t>(cursor)]) << "\033[?25h";
      out.flush();
      restore();
      return cursor;
    }
    Render(out, label, options, cursor, rows);
  }
}

}  // namespace kestal::prompt
