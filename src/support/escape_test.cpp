// Escaping of remote text before it reaches the terminal.
#include "support/escape.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

TEST(EscapeControls, ShowsControlsAndInvalidBytesKeepsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: 100% ok", "plain text: 100% ok"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"\x07\x08", "\\x07\\x08"},
      // C1 controls, among them the one-character CSI.
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      // Bytes that are not UTF-8: a lone CSI byte, an overlong '.', a truncated
      // sequence, a surrogate.
      {"\x9b"
       "1m",
       "\\x9b1m"},
      {"\xc0\xae", "\\xc0\\xae"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapeControls(in), want) << want;
  }
}

}  // namespace
}  // namespace kestal::support
