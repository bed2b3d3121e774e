// The SGR filter: colours and bold left out, every other byte kept, in any split.
#include "support/sgr_filter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestal::support {
namespace {

// Runs tables of writes through a ScopedSgrFilter placed on a string stream and compares what
// reaches the stream's own buffer. Each case gets a fresh sink and a fresh filter, so no held
// bytes carry over. The filter lives in an inner block because its destructor passes on an
// unfinished sequence and puts the old buffer back, and both are checked after the block.
TEST(SgrFilter, LeavesOutColourAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each one a separate write, flushed after
    std::string want;
  };
  // In the too-long case ESC, [ and 62 digits fill the 64 bytes held, so the 63rd digit releases
  // them and the rest, "m" included, passes as plain text.
  const Case cases[] = {
      {"plain text", {"hello\r\n"}, "hello\r\n"},
      {"bold, dim, colour and reset",
       {"\033[1mMode\033[0m \033[2m(hint)\033[0m \033[36m> x\033[0m"},
       "Mode (hint) > x"},
      {"parameters", {"\033[38;5;12mblue\033[39;49m"}, "blue"},
      {"reverse video", {"  > ab\033[7m \033[0m"}, "  > ab "},
      {"cursor control stays",
       {"\033[?25l\r\033[J\033[4A\033[?25h"},
       "\033[?25l\r\033[J\033[4A\033[?25h"},
      {"split across writes", {"a\033", "[", "3", "1m", "b\033[", "2J"}, "ab\033[2J"},
      {"ESC not starting CSI", {"\0337x\033]0;t\a"}, "\0337x\033]0;t\a"},
      {"two escapes in a row", {"\033\033[1mx"}, "\033x"},
      {"a control byte ends a broken sequence", {"\033[1\rq"}, "\033[1\rq"},
      {"a sequence too long to be ours is passed on",
       {"\033[" + std::string(70, '1') + "m."},
       "\033[" + std::string(62, '1') + std::string(8, '1') + "m."},
      {"unfinished at the end is kept", {"x\033[3"}, "x\033[3"},
      {"UTF-8 untouched", {"\u2191\u2193 \U0001F680\033[0m"}, "\u2191\u2193 \U0001F680"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream sink;
    {
      ScopedSgrFilter filter(sink);
      for (const auto& w : c.writes) {
        // The flush syncs the target but keeps a half-written sequence held, which the split case
        // relies on.
        sink << w << std::flush;
      }
    }
    EXPECT_EQ(sink.str(), c.want);
    sink << "\033[1mafter\033[0m";  // the stream's own buffer is back
    EXPECT_EQ(sink.str(), c.want + "\033[1mafter\033[0m");
  }
}

}  // namespace
}  // namespace kestal::support
