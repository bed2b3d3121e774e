// Runs the built kestal as a user would: temporary HOME and working directory, a clean
// environment, stdin from a pipe or a pseudo-terminal, output and status captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestal::e2e {

/// One scripted exchange on the pseudo-terminal: wait until the output contains
/// `expect` (if not empty), then type `send`.
struct PtyStep {
  std::string expect;
  std::string send;
};

struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing) the clean environment
  std::vector<std::string> unset;          // removed from the clean environment
  std::filesystem::path cwd;               // default: the fixture's work dir
  std::string stdin_data;                  // piped stdin (ignored with a pty)
  bool stdin_null = false;                 // stdin from /dev/null (a character device)
  bool pty = false;                        // stdin and stdout on a pseudo-terminal
  int pty_columns = 0;                     // the pseudo-terminal's width; 0 leaves it unknown
  std::vector<PtyStep> keys;
  std::chrono::seconds timeout{60};
  /// When set, the run is killed with SIGKILL this long after it started (if still running).
  std::optional<std::chrono::microseconds> kill_after;
  std::filesystem::path program;  // default: the kestal under test
  /// Secrets the run gets in a way the harness cannot see (typed at a prompt and never
  /// stored). Those in secret variables and flags, --api-key-stdin, the secret stores and
  /// fake responses are found without help.
  std::vector<std::string> secrets;
};

struct Outcome {
  int status = -1;
  std::string out;  // with a pty: everything the terminal showed
  std::string err;
  std::chrono::microseconds elapsed{};  // from the start to the exit of the process
};

/// Runs a shell command; returns its exit status and puts stdout+stderr into `output`.
int Shell(const std::string& command, std::string& output);
/// The text as one single-quoted shell word.
std::string ShellQuote(const std::string& s);

/// Path of the kestal binary under test.
std::string KestalBinary();

/// Every run is checked for leaked secrets: no key or token a test used (see
/// Invocation::secrets) may appear in full in the run's output, or in a file the run wrote
/// other than the secret stores (contexts.json, credentials.json, .env).
class E2ETest : public ::testing::Test {
 protected:
  E2ETest();
  ~E2ETest() override;

  /// The environment every run starts from: HOME and TMPDIR in the fixture, PATH
  /// with the fixture's bin/ first, and every hosted origin pointing at a closed port.
  std::map<std::string, std::string> BaseEnv() const;
  Outcome Run(const Invocation& inv) const;
  Outcome Run(std::vector<std::string> args) const { return Run(Invocation{std::move(args)}); }
  /// Writes an executable script into the fixture's bin/ directory (first on PATH).
  std::filesystem::path WriteTool(const std::string& name, const std::string& script) const;
  /// A saved login: the active "kestal-network" profile holds one unexpiring key for its
  /// only organization.
  void SaveLogin(const std::string& org_id, const std::string& org_name,
                 const std::string& api_key) const;

  testing::TempDir home_;
  testing::TempDir work_;

 private:
  /// Regular files under HOME and the work directory, with what tells a rewrite apart.
  using Snapshot =
      std::map<std::filesystem::path, std::pair<std::filesystem::file_time_type, std::uintmax_t>>;
  [[nodiscard]] Snapshot Files() const;
  void LearnSecrets(const Invocation& inv) const;
  void CheckForLeaks(const Outcome& outcome, const Snapshot& before) const;

  mutable std::set<std::string> secrets_;  // every secret the test has used so far
};

}  // namespace kestal::e2e
