// The stdin tests and the plain line questions that many commands share.
#include "prompt/terminal.h"

#include <istream>
#include <ostream>

#include "support/strings.h"

namespace kestal::prompt {
namespace {

// A line scanner's limit: a longer answer counts as no answer.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

Expected<bool> confirmYesNo(Context& ctx, std::istream& in, std::string_view prompt) {
  ctx.io.out << prompt << std::flush;
  std::string line;
  KESTAL_TRY_ASSIGN(const bool got,
                    support::ReadAnswerLine(ctx.io, in, ctx.cancel, support::Echo::kShown, line),
                    "");
  // The end of input and a line over 65536 bytes both give the default yes before the text is
  // looked at. A line of exactly 65536 bytes is still read as an answer.
  if (!got || line.size() > kMaxLineBytes) {
    return true;
  }
  const std::string answer = support::ToLower(support::TrimSpace(line));
  // The whole answer is compared, not its first letter: " No " means no, but "nope" means yes.
  return answer != "n" && answer != "no";
}

bool isInteractive(const Context& ctx) { return ctx.io.in_is_char_device; }

bool isTTY(const Context& ctx) { return ctx.io.in_is_terminal; }

bool dumbTerminal(const Context& ctx) { return ctx.env.Get("TERM") == "dumb"; }

bool colorDisabled(const Context& ctx) {
  return !ctx.env.Get("NO_COLOR").empty() || dumbTerminal(ctx);
}

Expected<bool> ReadInputLine(Context& ctx, std::istream& in, std::string& line,
                             support::Echo echo) {
  line.clear();
  KESTAL_TRY_ASSIGN(const bool got, support::ReadAnswerLine(ctx.io, in, ctx.cancel, echo, line),
                    "");
  // The length still includes a carriage return at this point. After an over-long line the text is
  // left in line, so callers must go by the result.
  if (!got || line.size() > kMaxLineBytes) {
    return false;
  }
  // Drops one carriage return and nothing else; spaces stay, unlike in confirmYesNo.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return true;
}

}  // namespace kestal::prompt
