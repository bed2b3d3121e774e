// Generated help and command suggestions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace kestal::cli {

/// The full help of a command: long (or short) text, a blank line, then the usage.
std::string RenderHelp(const Command& cmd);

/// Names of the command's children close to `typed` (edit distance ≤ 2 or a prefix).
std::vector<std::string> SuggestCommands(const Command& cmd, std::string_view typed);

/// The "unknown command" error for a word that names no subcommand of `cmd`.
std::string UnknownCommandMessage(const Command& cmd, std::string_view typed);

}  // namespace kestal::cli
