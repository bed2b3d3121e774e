// The stdin tests and the plain line questions that many commands share.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "context.h"
#include "support/line_input.h"

namespace kestal::prompt {

/// Prints the prompt (which carries its own "(Y/n): ") and reads one line; only "n" and
/// "no" (any case, trimmed) mean no; end of input means yes. Ctrl-C at a terminal under an
/// interrupt scope is the cancellation error, never an answer.
[[nodiscard]] Expected<bool> confirmYesNo(Context& ctx, std::istream& in, std::string_view prompt);

/// Standard input is a character device (a terminal, or e.g. /dev/null).
bool isInteractive(const Context& ctx);
/// Standard input is a terminal.
bool isTTY(const Context& ctx);

/// TERM is "dumb": a terminal that shows escape sequences as text.
bool dumbTerminal(const Context& ctx);
/// No colour or bold sequences are to be written: NO_COLOR is set and not empty, or the
/// terminal is dumb.
bool colorDisabled(const Context& ctx);

/// Reads one answer line as a line scanner does: at most 64 KiB, the line feed and a
/// carriage return before it removed. False at the end of input or on an over-long line.
/// When `in` is standard input on a terminal the line comes from the terminal itself
/// (support::ReadAnswerLine): Ctrl-C ends the wait with the cancellation error, and a hidden
/// answer is not shown.
[[nodiscard]] Expected<bool> ReadInputLine(Context& ctx, std::istream& in, std::string& line,
                                           support::Echo echo = support::Echo::kShown);

}  // namespace kestal::prompt
