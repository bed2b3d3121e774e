// Reading gzip-compressed tar archives held in memory, writing zip archives. libarchive is opened
// with dlopen on first use so that commands which never unpack anything do not load it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

// libarchive's handle, declared where libarchive declares it.
struct archive;

namespace kestal::support {

struct TarEntry {
  std::string path;      // as stored in the archive
  bool regular = false;  // a regular file: not a directory, link, device or hard link
};

class TarGzReader {
 public:
  /// Opens the archive. Data that is not a gzip stream fails with "gzip: invalid header".
  /// The data must outlive the reader.
  [[nodiscard]] static Expected<std::unique_ptr<TarGzReader>> Open(std::string_view data);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  /// The next entry's header, or nullopt at the end of the archive.
  [[nodiscard]] Expected<std::optional<TarEntry>> Next();
  /// The whole content of the entry Next() returned last.
  [[nodiscard]] Expected<std::string> ReadData();

 private:
  TarGzReader() = default;
  ::archive* handle_ = nullptr;
};

/// A zip archive in memory: one Deflate-compressed entry per file (name -> content), no
/// directory entries, no modification times.
[[nodiscard]] Expected<std::string> WriteZip(const std::map<std::string, std::string>& files);

}  // namespace kestal::support
