// Answers typed at line prompts. On a terminal the line is read from the terminal itself, so
// that Ctrl-C ends the wait at once and a secret never shows on the screen.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "support/cancel.h"
#include "support/error.h"
#include "support/io.h"

namespace kestal::support {

/// Whether a line prompt shows what is typed.
enum class Echo { kShown, kHidden };

/// Shows `prompt` on `io.out`, then reads one line as std::getline(in, line) does: true when
/// a line (or a last piece without a line feed) was read, false at the end of input. When
/// `in` is `io.in` and standard input is a terminal, the line comes from the terminal itself
/// instead: a tripped `cancel` (Ctrl-C under an interrupt scope) ends the wait with the
/// cancellation error, and with Echo::kHidden echo is off before the prompt shows, nothing
/// typed is shown, and a line end follows the answer. Other input (a pipe, a file, a test
/// stream) is read from `in` as it always was.
[[nodiscard]] Expected<bool> ReadAnswerLine(Io& io, std::istream& in, const CancelToken& cancel,
                                            Echo echo, std::string& line,
                                            std::string_view prompt = {});

/// The terminal part of ReadAnswerLine on descriptor `fd`; `out` gets the prompt and the
/// line end after a hidden answer.
[[nodiscard]] Expected<bool> ReadTerminalLine(int fd, std::ostream& out, const CancelToken& cancel,
                                              Echo echo, std::string& line,
                                              std::string_view prompt = {});

}  // namespace kestal::support
