// A fresh temporary directory removed with everything in it at scope exit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestal::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& rel, std::string_view content,
                              std::filesystem::perms perms = std::filesystem::perms(0644)) const;
  /// Reads a file below the directory; "" when missing.
  [[nodiscard]] std::string Read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

/// The permission bits of a file (07777 mask), or -1 when it cannot be read.
int FileMode(const std::filesystem::path& path);

/// The names in a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

}  // namespace kestal::testing
