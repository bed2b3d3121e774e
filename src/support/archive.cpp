// libarchive behind TarGzReader, loaded lazily like libcurl in support/http.cpp.
#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

namespace kestal::support {
namespace {

struct ArchiveApi {
  struct archive* (*read_new)() = nullptr;
  int (*support_filter_gzip)(struct archive*) = nullptr;
  int (*support_format_tar)(struct archive*) = nullptr;
  int (*support_format_empty)(struct archive*) = nullptr;
  int (*open_memory)(struct archive*, const void*, size_t) = nullptr;
  int (*next_header)(struct archive*, struct archive_entry**) = nullptr;
  la_ssize_t (*read_data)(struct archive*, void*, size_t) = nullptr;
  int (*read_free)(struct archive*) = nullptr;
  const char* (*error_string)(struct archive*) = nullptr;
  const char* (*entry_pathname)(struct archive_entry*) = nullptr;
  __LA_MODE_T (*entry_filetype)(struct archive_entry*) = nullptr;
  const char* (*entry_hardlink)(struct archive_entry*) = nullptr;
};

Expected<const ArchiveApi*> LoadArchive() {
  static ArchiveApi api;
  static std::string load_error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      h = ::dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (h == nullptr) {
      load_error = std::string("load libarchive: ") + ::dlerror();
      return;
    }
    bool missing = false;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      missing = missing || fn == nullptr;
    };
    bind(api.read_new, "archive_read_new");
    bind(api.support_filter_gzip, "archive_read_support_filter_gzip");
    bind(api.support_format_tar, "archive_read_support_format_tar");
    bind(api.support_format_empty, "archive_read_support_format_empty");
    bind(api.open_memory, "archive_read_open_memory");
    bind(api.next_header, "archive_read_next_header");
    bind(api.read_data, "archive_read_data");
    bind(api.read_free, "archive_read_free");
    bind(api.error_string, "archive_error_string");
    bind(api.entry_pathname, "archive_entry_pathname");
    bind(api.entry_filetype, "archive_entry_filetype");
    bind(api.entry_hardlink, "archive_entry_hardlink");
    if (missing) {
      load_error = "load libarchive: missing symbols";
    }
  });
  if (!load_error.empty()) {
    return Fail(load_error);
  }
  return &api;
}

std::string ErrorText(const ArchiveApi& api, struct archive* a) {
  const char* msg = api.error_string(a);
  return msg != nullptr ? msg : "unknown archive error";
}

}  // namespace

Expected<std::unique_ptr<TarGzReader>> TarGzReader::Open(std::string_view data) {
  // Only gzip is accepted; libarchive would otherwise take an uncompressed tar too.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return Fail("gzip: invalid header");
  }
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  std::unique_ptr<TarGzReader> reader(new TarGzReader());
  reader->handle_ = api->read_new();
  if (reader->handle_ == nullptr) {
    return Fail("libarchive: cannot create a reader");
  }
  api->support_filter_gzip(reader->handle_);
  api->support_format_tar(reader->handle_);
  api->support_format_empty(reader->handle_);
  if (api->open_memory(reader->handle_, data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(ErrorText(*api, reader->handle_));
  }
  return reader;
}

TarGzReader::~TarGzReader() {
  if (handle_ != nullptr) {
    (*LoadArchive())->read_free(handle_);
  }
}

Expected<std::optional<TarEntry>> TarGzReader::Next() {
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  struct archive_entry* entry = nullptr;
  const int rc = api->next_header(handle_, &entry);
  if (rc == ARCHIVE_EOF) {
    return std::optional<TarEntry>();
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(ErrorText(*api, handle_));
  }
  TarEntry out;
  const char* path = api->entry_pathname(entry);
  out.path = path != nullptr ? path : "";
  out.regular = api->entry_filetype(entry) == AE_IFREG && api->entry_hardlink(entry) == nullptr;
  return std::optional<TarEntry>(std::move(out));
}

Expected<std::string> TarGzReader::ReadData() {
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  std::string out;
  char buf[65536];
  while (true) {
    const la_ssize_t n = api->read_data(handle_, buf, sizeof buf);
    if (n == 0) {
      return out;
    }
    if (n < 0) {
      return Fail(ErrorText(*api, handle_));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kestal::support
