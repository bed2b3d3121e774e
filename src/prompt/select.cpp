// The arrow-key selection list: raw mode for the one call, a list redrawn in place.
#include "prompt/select.h"

#include <cstdlib>
#include <ostream>

#include "prompt/autocomplete.h"
#include "prompt/keys.h"
#include "support/strings.h"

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

}  // namespace

int physicalLines(int n, int width) {
  if (n <= 0) {
    return 1;
  }
  return (n + width - 1) / width;
}

Expected<int> InteractiveSelect(Console& console, std::string_view label,
                                const std::vector<std::string>& options, int selected,
                                std::string_view help) {
  support::Terminal& term = console.terminal;
  if (!term.IsTerminal(console.in_fd)) {
    return selected;
  }
  auto saved = term.MakeRaw(console.in_fd);
  if (!saved) {
    return selected;
  }
  std::ostream& out = console.out;
  // Restores the settings; a failure to restore is not worth more than the answer.
  auto restore = [&] { (void)term.Restore(console.in_fd, *saved); };
  const auto reader = term.OpenReader(console.in_fd);

  int width = term.Columns(console.out_fd);
  if (width < 1) {
    width = 80;
  }
  int rows = physicalLines(static_cast<int>(label.size() + 1 + kSelectHint.size()), width);
  for (const auto& option : options) {
    rows += physicalLines(static_cast<int>(option.size()) + 4, width);
  }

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
