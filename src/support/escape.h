// Text from elsewhere (a server's error message, a browser's callback) shown on the
// user's terminal: control characters in it could move the cursor, clear the screen or
// retitle the window, so they are shown escaped instead.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

/// `text` with every control character (C0, DEL, C1) and every byte that is not part
/// of valid UTF-8 written as a visible escape: "\n", "\r", "\t", "\x1b", "\u009b".
/// Printable text, including non-ASCII letters, is unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace kestal::support
