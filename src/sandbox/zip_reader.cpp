// Zip reading through libarchive.
#include "sandbox/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace kestal::sandbox {

namespace {

// archive_error_string may return null, and adding a null pointer to a std::string is undefined,
// hence the fallback text.
std::string zipError(archive* a) {
  const char* text = archive_error_string(a);
  return std::string("zip: ") + (text != nullptr ? text : "not a readable archive");
}

}  // namespace

Expected<std::map<std::string, std::string>> ReadZip(std::string_view data) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(zipError(a.get()));
  }
  std::map<std::string, std::string> files;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  // Anything but ARCHIVE_OK ends the loop, warnings included; the check after it accepts
  // ARCHIVE_EOF alone, so a damaged archive yields an error and not a partial map.
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) {
      continue;
    }
    std::string content;
    char buf[16384];
    la_ssize_t n = 0;
    // Zero marks the end of the entry and a negative count an error. A 40000-byte entry arrives as
    // 16384, 16384 and 7232 bytes.
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      content.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      return Fail(zipError(a.get()));
    }
    files[archive_entry_pathname(entry)] = std::move(content);
  }
  if (rc != ARCHIVE_EOF) {
    return Fail(zipError(a.get()));
  }
  return files;
}

}  // namespace kestal::sandbox
