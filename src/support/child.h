// A child process whose output is read as it comes and that a stop request kills:
// for long-running helpers (deploy plugins), unlike Processes::Run which collects.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kestal::support {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0]: a path (relative to dir) or a name on env's PATH
  std::filesystem::path dir;      // empty = current directory
  std::vector<std::string> env;   // "NAME=value"; the whole environment
  /// Each chunk of stdout; returning false stops reading and closes the pipe, so that a
  /// child still writing gets EPIPE. Stdin is the null device, stderr is ours.
  std::function<bool(std::string_view chunk)> on_stdout;
  std::stop_token stop;  // a stop request kills the child (SIGKILL)
};

struct ChildExit {
  int exit_code = 0;
  int term_signal = 0;  // the signal that ended the child, or 0
};

/// Which step failed, attached to the error as a detail.
enum class ChildFailure { kPipe, kStart };

/// Starts the child, hands over its stdout until the end (or a stop), and reaps it.
[[nodiscard]] Expected<ChildExit> RunChild(const ChildOptions& options);

/// "exit status 1" or "signal: killed".
std::string DescribeExit(const ChildExit& exit);

/// Sets NAME in a "NAME=value" list: the first entry of that name is replaced in place
/// and any later ones dropped, so that the child sees exactly one value.
void SetEnvEntry(std::vector<std::string>& environ, std::string_view name, std::string_view value);

}  // namespace kestal::support
