// MakeTarGz through tar(1); the archive is written beside the tree and read back.
#include "testing/tarball.h"

#include <gtest/gtest.h>

#include "support/fs.h"
#include "support/process.h"

namespace kestal::testing {

// Packs the listed members of a tree by running tar, reads the archive into memory and deletes it;
// a failure is recorded on the current test and yields an empty string.
std::string MakeTarGz(const std::filesystem::path& root, const std::vector<std::string>& members) {
  const std::filesystem::path out = root.parent_path() / (root.filename().string() + ".tgz");
  support::RunOptions opts;
  // With --no-recursion a directory adds only its own entry, so its contents must be listed as
  // well.
  opts.argv = {"tar",  "--owner=0",  "--group=0", "--no-recursion",
               "-czf", out.string(), "-C",        root.string()};
  opts.argv.insert(opts.argv.end(), members.begin(), members.end());
  opts.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  support::RealProcesses processes;
  auto result = processes.Run(opts);
  if (!result || result->exit_code != 0) {
    ADD_FAILURE() << "tar failed for " << root;
    return "";
  }
  auto data = support::ReadFile(out, support::kNoSizeLimit);
  // Removed before the read is checked, so a failed read leaves no archive behind either.
  std::filesystem::remove(out);
  if (!data) {
    ADD_FAILURE() << data.error().what();
    return "";
  }
  return *data;
}

}  // namespace kestal::testing
