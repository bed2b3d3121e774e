// Parses argv against the command tree.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "support/error.h"

namespace kestal::cli {

struct ParseResult {
  Command* command = nullptr;  // the selected command (root when none)
  Invocation invocation;
  bool help = false;     // -h/--help was given
  bool version = false;  // --version/-v was given (root only)
  std::string profile;   // the persistent --profile
};

/// Selects the command and fills its bound flags. Deprecation notices go to `err`.
/// Unknown commands and flags, missing or malformed values and bad numbers fail.
Expected<ParseResult> ParseCommandLine(Command& root, const std::vector<std::string>& args,
                                       std::ostream& err);

/// Checks the selected command's positional-argument rule.
Expected<void> CheckArgs(const Command& cmd, const std::vector<std::string>& args);

/// Checks the mutually exclusive flag groups against the flags that were given.
Expected<void> CheckExclusiveGroups(const Command& cmd, const std::set<std::string>& changed);

}  // namespace kestal::cli
