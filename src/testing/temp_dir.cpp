// Temporary directories for tests.
#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestal::testing {

// Gives each test its own directory, with helpers to write, read and inspect files. The
// constructor creates the directory and the destructor deletes it; Write and Read resolve their
// paths against path_. FileMode and ListDir are free functions that work on any path.
TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestal-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // Symbolic links are resolved here, so the path can be compared with one a process reports as
  // its working directory.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The entry is opened up before the iterator advances, because advancing is what descends into
    // a directory.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& rel, std::string_view content,
                                     std::filesystem::perms perms) const {
  const auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // Set explicitly because creation applies the umask, and only after writing, so a read-only mode
  // cannot block the content.
  std::filesystem::permissions(p, perms);
  return p;
}

std::string TempDir::Read(const std::filesystem::path& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return -1;
  }
  // The mask drops the file type: 0100640 becomes 0640.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestal::testing
