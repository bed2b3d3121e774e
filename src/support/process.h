// Child processes: look up, run with captured output, start detached, replace the image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace kestal::support {

/// The running program's own file, as the system reports it.
Expected<std::filesystem::path> ExecutablePath();

/// Finds an executable on the PATH value given (as exec.LookPath does); nullopt if absent.
std::optional<std::filesystem::path> LookPath(std::string_view name, std::string_view path_var);

struct RunResult {
  int exit_code = 0;
  std::string out;
};

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program (a path or a PATH name)
  std::filesystem::path dir;      // empty = current directory
  std::vector<std::string> env;   // "NAME=value"; used as the whole environment
  bool inherit_stderr = true;     // child's stderr goes to ours
  std::string stdin_data;         // fed to the child's stdin (closed after)
};

class Processes {
 public:
  virtual ~Processes() = default;
  /// Runs a child to completion, capturing its stdout.
  [[nodiscard]] virtual Expected<RunResult> Run(const RunOptions& options) = 0;
  /// Starts a program without waiting for it (browser openers).
  [[nodiscard]] virtual Expected<void> StartDetached(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env) = 0;
  /// Replaces the current process image; returns only on failure.
  [[nodiscard]] virtual Error Exec(const std::filesystem::path& program,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) = 0;
};

class RealProcesses final : public Processes {
 public:
  [[nodiscard]] Expected<RunResult> Run(const RunOptions& options) override;
  [[nodiscard]] Expected<void> StartDetached(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env) override;
  [[nodiscard]] Error Exec(const std::filesystem::path& program,
                           const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) override;
};

}  // namespace kestal::support
