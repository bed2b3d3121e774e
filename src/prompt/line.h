// Line-mode prompts for cooked terminals and pipes: a default in brackets, "?" for help.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"

namespace kestal::prompt {

/// Whole lines from an input stream, shared by every prompt of one flow.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}
  /// Reads the context's standard input; on a terminal, Ctrl-C under an interrupt scope
  /// ends a waiting read with the cancellation error.
  explicit LineReader(Context& ctx) : in_(ctx.io.in), io_(&ctx.io), cancel_(&ctx.cancel) {}
  /// The next line without its line feed. At the end of input (including a last line
  /// without a line feed, which is dropped) fails with support::EndOfInput().
  [[nodiscard]] Expected<std::string> ReadLine();
  /// True once a read has met the end of input.
  [[nodiscard]] bool AtEnd() const { return at_end_; }

 private:
  std::istream& in_;
  support::Io* io_ = nullptr;
  const support::CancelToken* cancel_ = nullptr;
  bool at_end_ = false;
};

/// A text answer; empty gives the default. End of input gives the default too.
[[nodiscard]] Expected<std::string> readLine(LineReader& in, std::ostream& out,
                                             std::string_view label, std::string_view def,
                                             std::string_view help);
/// A whole number not below `min`; asks again until it gets one.
[[nodiscard]] Expected<int> readInt(LineReader& in, std::ostream& out, std::string_view label,
                                    int def, int min, std::string_view help);
/// "y" or "yes" (any case) is yes, empty is the default, anything else is no.
[[nodiscard]] Expected<bool> readConfirm(LineReader& in, std::ostream& out, std::string_view label,
                                         bool def, std::string_view help);

}  // namespace kestal::prompt
