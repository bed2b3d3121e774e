// Line-mode prompts.
#include "prompt/line.h"

#include <charconv>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "support/line_input.h"
#include "support/strings.h"
#include "support/terminal.h"

namespace kestal::prompt {
namespace {

/// Reads one trimmed answer; nullopt-like EndOfInput passes through as an error.
Expected<std::string> Answer(LineReader& in, std::ostream& out, const std::string& prompt) {
  out << prompt;
  // The prompt has no line feed, so without a flush it could stay in the buffer while the read
  // waits.
  out.flush();
  KESTAL_TRY_ASSIGN(std::string line, in.ReadLine(), "");
  return std::string(support::TrimSpace(line));
}

void PrintHelp(std::ostream& out, std::string_view help) { out << help << "\n\n"; }

/// Asks until the answer is not "?" (which shows the help). Nullopt means the default
/// applies: an empty answer or the end of input.
Expected<std::optional<std::string>> AskWithHelp(LineReader& in, std::ostream& out,
                                                 const std::string& prompt, std::string_view help) {
  for (;;) {
    auto answer = Answer(in, out, prompt);
    if (!answer) {
      // Only the end of input turns into "use the default"; a read error or a cancellation goes on
      // to the caller.
      if (answer.error().Is(support::EndOfInput())) {
        return std::optional<std::string>();
      }
      return Fail(std::move(answer.error()));
    }
    // The answer is already trimmed here, so " ? " asks for help too.
    if (*answer == "?") {
      PrintHelp(out, help);
      continue;
    }
    if (answer->empty()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*answer));
  }
}

}  // namespace

Expected<std::string> LineReader::ReadLine() {
  std::string line;
  bool got = false;
  // The Context constructor sets io_ and cancel_ together, so a non-null io_ means that cancel_
  // can be dereferenced.
  if (io_ != nullptr) {
    KESTAL_TRY_ASSIGN(
        got, support::ReadAnswerLine(*io_, in_, *cancel_, support::Echo::kShown, line), "");
  } else if (std::getline(in_, line)) {
    got = true;
  } else if (in_.bad()) {
    // Kept apart from the end of input, which the prompts would answer with their default.
    return Fail("read error");
  }
  if (!got) {
    at_end_ = true;
    return Fail(support::EndOfInput());
  }
  // getline succeeds on a last line without a line feed but sets eofbit, so "partial" gets here
  // with got true and is dropped.
  if (in_.eof()) {  // no line feed before the end: not a whole line
    at_end_ = true;
    return Fail(support::EndOfInput());
  }
  return line;
}

Expected<std::string> readLine(LineReader& in, std::ostream& out, std::string_view label,
                               std::string_view def, std::string_view help) {
  // An empty default leaves the brackets out: "Name (? for help): " instead of "Name [w] (? for
  // help): ".
  const std::string prompt =
      def.empty() ? std::string(label) + " (? for help): "
                  : std::string(label) + " [" + std::string(def) + "] (? for help): ";
  KESTAL_TRY_ASSIGN(const std::optional<std::string> answer, AskWithHelp(in, out, prompt, help),
                    "");
  // An answer that is present is never empty, as AskWithHelp has turned empty ones into nullopt.
  return answer ? *answer : std::string(def);
}

Expected<int> readInt(LineReader& in, std::ostream& out, std::string_view label, int def, int min,
                      std::string_view help) {
  const std::string prompt = std::string(label) + " [" + std::to_string(def) + "] (? for help): ";
  for (;;) {
    KESTAL_TRY_ASSIGN(const std::optional<std::string> answer, AskWithHelp(in, out, prompt, help),
                      "");
    // This also ends the retries when input runs out: "5x" and then the end gives the default. The
    // default is returned without being compared with min.
    if (!answer) {
      return def;
    }
    int value = 0;
    const char* first = answer->data();
    const char* last = first + answer->size();
    // Reading the first character is valid because the answer is not empty. from_chars itself does
    // not accept a plus sign.
    if (*first == '+') {  // a leading plus sign is a valid decimal integer too
      ++first;
    }
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be used: "5x" parses as 5 but stops before the x and is refused. A
    // number too large for int sets ec, and a lone "+" leaves nothing to parse.
    if (ec == std::errc() && end == last && first != last && value >= min) {
      return value;
    }
    out << "  Must be a number >= " << min << "\n";
  }
}

Expected<bool> readConfirm(LineReader& in, std::ostream& out, std::string_view label, bool def,
                           std::string_view help) {
  const std::string prompt = std::string(label) + " [" + (def ? "Y/n" : "y/N") + "] (? for help): ";
  KESTAL_TRY_ASSIGN(const std::optional<std::string> answer, AskWithHelp(in, out, prompt, help),
                    "");
  if (!answer) {
    return def;
  }
  const std::string a = support::ToLower(*answer);
  // The default plays no part once something was typed: "nope" is no even when the default is yes.
  return a == "y" || a == "yes";
}

}  // namespace kestal::prompt
