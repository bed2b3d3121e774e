// .env edits, written through a temporary file and a rename so that an interrupted
// write never truncates the project's .env, each under the file's lock so that
// concurrent edits do not undo each other.
#include "identity/env_file.h"

#include <sys/stat.h>
#include <cerrno>
#include <optional>
#include <ostream>

#include "support/file_lock.h"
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

// A file holding a secret is the owner's alone; the owner's own bits stay as they were.
constexpr mode_t kNotOwnerBits = 077;

std::string OctalMode(mode_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3) {
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  }
  return digits;
}

Expected<void> WriteBack(const fs::path& path, std::string_view content, mode_t mode) {
  return support::AtomicWrite(support::LinkTarget(path), content, {.mode = mode});
}

// Beside the file a link leads to: that is the file every edit replaces.
Expected<support::FileLock> LockEnv(const fs::path& path) {
  return support::FileLock::Acquire(support::LinkTarget(path));
}

// One line as the start-up reader sees it: ended by "\n", "\r\n" or a lone "\r" (or by
// the end of the file, with an empty ending).
struct EnvLine {
  std::string_view text;
  std::string_view ending;
};

std::vector<EnvLine> SplitEnvLines(std::string_view content) {
  std::vector<EnvLine> lines;
  while (!content.empty()) {
    const size_t end = content.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back({content, {}});
      break;
    }
    const size_t ending = content.substr(end).starts_with("\r\n") ? 2 : 1;
    lines.push_back({content.substr(0, end), content.substr(end, ending)});
    content.remove_prefix(end + ending);
  }
  return lines;
}

}  // namespace

bool EnvLineMatchesKey(std::string_view line, std::string_view key) {
  const std::string_view t = support::TrimSpace(line);
  if (t.empty() || t.front() == '#') {
    return false;
  }
  // The name as the reader takes it: everything before the first "=", trimmed.
  const size_t eq = t.find('=');
  return eq != std::string_view::npos && support::TrimSpace(t.substr(0, eq)) == key;
}

namespace {

// UpsertEnvKey with the lock held.
Expected<void> UpsertHeld(const fs::path& path, std::string_view key, std::string_view value) {
  KESTAL_TRY_ASSIGN(const std::string content, support::ReadFile(path), "");
  const mode_t mode = PermissionBits(path);
  const std::string line = std::string(key) + "=" + std::string(value);
  std::string out;
  bool replaced = false;
  for (const auto& l : SplitEnvLines(content)) {
    if (!replaced && EnvLineMatchesKey(l.text, key)) {
      out += line;
      out += l.ending.empty() ? "" : "\n";
      replaced = true;
    } else {
      out += l.text;
      out += l.ending;
    }
  }
  if (!replaced) {
    out = content + "\n" + line;
  }
  return WriteBack(path, out, mode & ~kNotOwnerBits);
}

// The content without the key's lines; none when no line matched.
std::optional<std::string> WithoutKey(std::string_view content, std::string_view key) {
  std::string out;
  bool removed = false;
  std::string_view last_ending;  // of the last line kept
  for (const auto& l : SplitEnvLines(content)) {
    if (EnvLineMatchesKey(l.text, key)) {
      removed = true;
      if (l.ending.empty() && !last_ending.empty()) {
        // The file ended on the removed line: it now ends on the line before, unended.
        out.resize(out.size() - last_ending.size());
        last_ending = {};
      }
      continue;
    }
    out += l.text;
    out += l.ending;
    last_ending = l.ending;
  }
  if (!removed) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Expected<void> UpsertEnvKey(const fs::path& path, std::string_view key, std::string_view value) {
  KESTAL_TRY_ASSIGN(const support::FileLock lock, LockEnv(path), "");
  return UpsertHeld(path, key, value);
}

void RemoveEnvKey(const fs::path& path, std::string_view key) {
  // Looked at without the lock first: most files have nothing to remove.
  auto content = support::ReadFile(path);
  if (!content || !WithoutKey(*content, key)) {
    return;
  }
  const auto lock = LockEnv(path);
  if (!lock) {
    return;
  }
  content = support::ReadFile(path);
  if (!content) {
    return;
  }
  if (const auto out = WithoutKey(*content, key)) {
    (void)WriteBack(path, *out, PermissionBits(path));
  }
}

Expected<void> InjectEnvAt(std::ostream& out, const fs::path& dir, std::string_view key,
                           std::string_view value) {
  const fs::path path = (dir / ".env").lexically_normal();
  const auto lock = LockEnv(path);
  struct stat st {};
  const bool create = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const std::string failed = (create ? "could not create " : "could not update ") + path.string();
  if (!lock) {
    return Fail(lock.error().Wrap(failed));
  }
  if (create) {
    const std::string content = std::string(key) + "=" + std::string(value) + "\n";
    if (auto r = support::AtomicWrite(path, content, {.mode = 0600}); !r) {
      return Fail(r.error().Wrap(failed));
    }
    out << "  " << path.string() << " created with " << key << "\n";
    return {};
  }
  const mode_t before = PermissionBits(path);
  if (auto r = UpsertHeld(path, key, value); !r) {
    return Fail(r.error().Wrap(failed));
  }
  out << "  " << path.string() << " updated with " << key << "\n";
  if ((before & kNotOwnerBits) != 0) {
    out << "  (" << path.filename().string() << " permissions set to "
        << OctalMode(before & ~kNotOwnerBits) << ": it holds a secret)\n";
  }
  return {};
}

}  // namespace kestal::identity::auth
