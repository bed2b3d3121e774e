// Walks the deploy directory in lexical order without following links to directories.
#include "deploy/files.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/fs.h"
#include "support/path.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;

// Reads a deploy directory into a map from relative path to content, and derives a project name
// from the directory's parent. collectFiles resolves the root, then a Collector recurses from it,
// building keys from the names it passes and sending links through a check against that root. The
// first error ends the walk and no partial set is returned. projectNameFor is independent of this
// and works on the path's text alone, through slugify.
Error FsError(const std::error_code& ec) { return Error(ec.message()); }

// True when the target, taken relative to the root, climbs out of it.
bool escapes(const fs::path& root, const fs::path& target) {
  // Compares whole path components, not a text prefix: with root "web", a target in the sibling
  // "web-old" gives "../web-old/..." and is caught. The root itself gives "." and passes.
  const std::string rel = target.lexically_relative(root).generic_string();
  return rel.empty() || rel == ".." || rel.starts_with("../");
}

class Collector {
 public:
  explicit Collector(fs::path root) : root_(std::move(root)) {}

  Expected<void> Walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // An error from opening or advancing ends the loop and stays in ec for the check below it.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      return Fail(support::SystemError("open", dir, ec.value()));
    }
    // Directory iteration order is unspecified; sorting makes the first error reported the same on
    // each run.
    std::ranges::sort(entries, {},
                      [](const fs::directory_entry& e) { return e.path().filename(); });
    for (const auto& entry : entries) {
      const std::string key = prefix + entry.path().filename().string();
      // symlink_status looks at the link itself. status would follow it, and the link would bypass
      // AddLink.
      const auto status = entry.symlink_status(ec);
      if (ec) {
        return Fail(support::SystemError("lstat", entry.path(), ec.value()));
      }
      if (fs::is_symlink(status)) {
        KESTAL_TRY(AddLink(entry.path(), key), "");
      } else if (fs::is_directory(status)) {
        KESTAL_TRY(Walk(entry.path(), key + "/"), "");
      } else {
        KESTAL_TRY(Add(entry.path(), key), "");
      }
    }
    return {};
  }

  FileSet Take() { return std::move(files_); }

 private:
  Expected<void> AddLink(const fs::path& link, const std::string& key) {
    std::error_code ec;
    // Fails for a dangling link or a loop of links, which ends the collection.
    const fs::path target = fs::canonical(link, ec);  // every link in the chain resolved
    if (ec) {
      return Fail(FsError(ec).Wrap("cannot resolve symlink " + support::Quote(link.string())));
    }
    if (escapes(root_, target)) {
      return Fail("refusing to upload symlink " + support::Quote(link.string()) + ": target " +
                  support::Quote(target.string()) + " escapes the deploy directory");
    }
    const auto status = fs::status(target, ec);
    if (ec) {
      return Fail(
          FsError(ec).Wrap("cannot stat symlink target " + support::Quote(target.string())));
    }
    // A link to the root or to a parent inside it also ends here, so links cannot make the walk
    // recurse endlessly.
    if (fs::is_directory(status)) {
      return {};  // not descended into
    }
    // Reads the resolved path that was just checked, but files it under the link's own key.
    return Add(target, key);
  }

  Expected<void> Add(const fs::path& file, const std::string& key) {
    KESTAL_TRY_ASSIGN(std::string content, support::ReadFile(file, support::kNoSizeLimit), "");
    files_.insert_or_assign(key, std::move(content));
    return {};
  }

  // Has to be canonical, as the link targets compared with it are.
  fs::path root_;
  FileSet files_;
};

}  // namespace

Expected<FileSet> collectFiles(const fs::path& assets_dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(assets_dir, ec);
  if (ec) {
    return Fail(
        FsError(ec).Wrap("cannot resolve deploy dir " + support::Quote(assets_dir.string())));
  }
  Collector collector(root);
  // Walks the path as the caller gave it, so error messages name files in that form; the canonical
  // root serves the link check.
  KESTAL_TRY(collector.Walk(assets_dir, ""), "");
  return collector.Take();
}

std::string slugify(std::string_view text) {
  std::string out;
  // Set while the last character written is a separator's "-". In "a-é-b" the bytes of "é" leave
  // it set, so the second "-" is swallowed and the result is "a-b".
  bool in_separator_run = false;
  for (const char raw : text) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_separator_run = false;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      if (!in_separator_run) {
        out += '-';
        in_separator_run = true;
      }
    }  // anything else is dropped and does not end a run of separators
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) {
    return "";
  }
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string projectNameFor(const fs::path& assets_dir) {
  // Cleaning first matters for a trailing slash: "/tmp/Shop/web/" has to yield the parent
  // "/tmp/Shop", and so "shop".
  const std::string parent = support::DirOfPath(support::CleanPath(assets_dir.string()));
  const std::string name = fs::path(parent).filename().string();
  std::string slug = slugify(name);
  return slug.empty() ? "kestal-app" : slug;
}

}  // namespace kestal::deploy
