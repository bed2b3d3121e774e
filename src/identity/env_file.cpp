// .env edits, written through a temporary file and a rename so that an interrupted
// write never truncates the project's .env.
#include "identity/env_file.h"

#include <sys/stat.h>
#include <cerrno>
#include <ostream>

#include "support/fs.h"
#include "support/strings.h"

namespace kestal::identity::auth {
namespace {

namespace fs = std::filesystem;

mode_t PermissionBits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0644;
  }
  return st.st_mode & 0777;
}

Expected<void> WriteBack(const fs::path& path, const std::vector<std::string>& lines, mode_t mode) {
  return support::AtomicWrite(support::LinkTarget(path), support::Join(lines, "\n"),
                              {.mode = mode});
}

}  // namespace

bool EnvLineMatchesKey(std::string_view line, std::string_view key) {
  const std::string_view t = support::TrimSpace(line);
  if (!t.empty() && t.front() == '#') {
    return false;
  }
  return t.starts_with(std::string(key) + "=");
}

Expected<void> UpsertEnvKey(const fs::path& path, std::string_view key, std::string_view value) {
  KESTAL_TRY_ASSIGN(const std::string content, support::ReadFile(path), "");
  const mode_t mode = PermissionBits(path);
  std::vector<std::string> lines = support::Split(content, "\n");
  const std::string line = std::string(key) + "=" + std::string(value);
  bool replaced = false;
  for (auto& l : lines) {
    if (EnvLineMatchesKey(l, key)) {
      l = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    lines.push_back(line);
  }
  return WriteBack(path, lines, mode);
}

void RemoveEnvKey(const fs::path& path, std::string_view key) {
  auto content = support::ReadFile(path);
  if (!content) {
    return;
  }
  const mode_t mode = PermissionBits(path);
  std::vector<std::string> kept;
  bool removed = false;
  for (auto& l : support::Split(*content, "\n")) {
    if (EnvLineMatchesKey(l, key)) {
      removed = true;
    } else {
      kept.push_back(std::move(l));
    }
  }
  if (removed) {
    (void)WriteBack(path, kept, mode);
  }
}

Expected<void> InjectEnvAt(std::ostream& out, const fs::path& dir, std::string_view key,
                           std::string_view value) {
  const fs::path path = (dir / ".env").lexically_normal();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string content = std::string(key) + "=" + std::string(value) + "\n";
    if (auto r = support::AtomicWrite(path, content, {.mode = 0600}); !r) {
      return Fail(r.error().Wrap("could not create " + path.string()));
    }
    out << "  " << path.string() << " created with " << key << "\n";
    return {};
  }
  if (auto r = UpsertEnvKey(path, key, value); !r) {
    return Fail(r.error().Wrap("could not update " + path.string()));
  }
  out << "  " << path.string() << " updated with " << key << "\n";
  return {};
}

}  // namespace kestal::identity::auth
