// libarchive behind TarGzReader, loaded lazily like libcurl in support/http.cpp, or
// linked in by release executables (KESTAL_LINKED_NETWORK_LIBS).
#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

namespace kestal::support {
namespace {

// Unpacks tar.gz data and builds zip files in memory, reaching libarchive only through a table of
// function pointers. Open, Next, ReadData, the destructor and WriteZip each get that table from
// LoadArchive, so a library that cannot be loaded surfaces as an ordinary error from the first of
// them called. Reading is a cursor over one handle: Open creates it, Next moves to an entry, and
// ReadData drains the entry Next stopped at. WriteZip keeps no state between calls and collects
// libarchive's output in a local string through a callback.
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
  // Zip writing.
  struct archive* (*write_new)() = nullptr;
  int (*write_set_format_zip)(struct archive*) = nullptr;
  int (*write_zip_set_compression_deflate)(struct archive*) = nullptr;
  int (*write_set_bytes_per_block)(struct archive*, int) = nullptr;
  int (*write_open)(struct archive*, void*, archive_open_callback*, archive_write_callback*,
                    archive_close_callback*) = nullptr;
  int (*write_header)(struct archive*, struct archive_entry*) = nullptr;
  la_ssize_t (*write_data)(struct archive*, const void*, size_t) = nullptr;
  int (*write_close)(struct archive*) = nullptr;
  int (*write_free)(struct archive*) = nullptr;
  struct archive_entry* (*entry_new)() = nullptr;
  void (*entry_free)(struct archive_entry*) = nullptr;
  void (*entry_set_pathname)(struct archive_entry*, const char*) = nullptr;
  void (*entry_set_size)(struct archive_entry*, la_int64_t) = nullptr;
  void (*entry_set_filetype)(struct archive_entry*, unsigned int) = nullptr;
  void (*entry_set_perm)(struct archive_entry*, __LA_MODE_T) = nullptr;
};

#ifdef KESTAL_LINKED_NETWORK_LIBS

// Cannot fail, but returns Expected like the dlopen variant so that callers are the same in both
// builds.
Expected<const ArchiveApi*> LoadArchive() {
  // Designated initialisers must follow the field order of ArchiveApi. A field left out here would
  // compile and stay null.
  static const ArchiveApi api{
      .read_new = archive_read_new,
      .support_filter_gzip = archive_read_support_filter_gzip,
      .support_format_tar = archive_read_support_format_tar,
      .support_format_empty = archive_read_support_format_empty,
      .open_memory = archive_read_open_memory,
      .next_header = archive_read_next_header,
      .read_data = archive_read_data,
      .read_free = archive_read_free,
      .error_string = archive_error_string,
      .entry_pathname = archive_entry_pathname,
      .entry_filetype = archive_entry_filetype,
      .entry_hardlink = archive_entry_hardlink,
      .write_new = archive_write_new,
      .write_set_format_zip = archive_write_set_format_zip,
      .write_zip_set_compression_deflate = archive_write_zip_set_compression_deflate,
      .write_set_bytes_per_block = archive_write_set_bytes_per_block,
      .write_open = archive_write_open,
      .write_header = archive_write_header,
      .write_data = archive_write_data,
      .write_close = archive_write_close,
      .write_free = archive_write_free,
      .entry_new = archive_entry_new,
      .entry_free = archive_entry_free,
      .entry_set_pathname = archive_entry_set_pathname,
      .entry_set_size = archive_entry_set_size,
      .entry_set_filetype = archive_entry_set_filetype,
      .entry_set_perm = archive_entry_set_perm,
  };
  return &api;
}

#else

Expected<const ArchiveApi*> LoadArchive() {
  static ArchiveApi api;
  static std::string load_error;
  static std::once_flag once;
  // Runs once per process, even with concurrent first callers, and the outcome is final: a failed
  // load is remembered in load_error and not tried again. The library handle is never closed,
  // because the pointers in api stay in use.
  std::call_once(once, [] {
    void* h = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      h = ::dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (h == nullptr) {
      // dlerror describes the latest failure, so the message is about the unversioned name, not
      // libarchive.so.13.
      load_error = std::string("load libarchive: ") + ::dlerror();
      return;
    }
    bool missing = false;
    // The cast takes its type from the field, so nothing checks that the field's signature matches
    // the real function; it has to be kept right by hand. One absent symbol fails the whole load,
    // even for a caller that only reads and lacks just a zip function. A field with no bind call
    // stays null without setting missing.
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
    bind(api.write_new, "archive_write_new");
    bind(api.write_set_format_zip, "archive_write_set_format_zip");
    bind(api.write_zip_set_compression_deflate, "archive_write_zip_set_compression_deflate");
    bind(api.write_set_bytes_per_block, "archive_write_set_bytes_per_block");
    bind(api.write_open, "archive_write_open");
    bind(api.write_header, "archive_write_header");
    bind(api.write_data, "archive_write_data");
    bind(api.write_close, "archive_write_close");
    bind(api.write_free, "archive_write_free");
    bind(api.entry_new, "archive_entry_new");
    bind(api.entry_free, "archive_entry_free");
    bind(api.entry_set_pathname, "archive_entry_set_pathname");
    bind(api.entry_set_size, "archive_entry_set_size");
    bind(api.entry_set_filetype, "archive_entry_set_filetype");
    bind(api.entry_set_perm, "archive_entry_set_perm");
    if (missing) {
      load_error = "load libarchive: missing symbols";
    }
  });
  if (!load_error.empty()) {
    return Fail(load_error);
  }
  return &api;
}

#endif

// Copies the message into a string, since the text belongs to the handle and callers free that
// handle as they return.
std::string ErrorText(const ArchiveApi& api, struct archive* a) {
  const char* msg = api.error_string(a);
  return msg != nullptr ? msg : "unknown archive error";
}

}  // namespace

// The signature is checked before libarchive is loaded, so other data gets the same error whether
// or not the library is installed. The size test comes first to keep data[0] and data[1] in range.
// The casts matter where char is signed: the byte 0x8b would then be -117 and never equal 0x8b.
Expected<std::unique_ptr<TarGzReader>> TarGzReader::Open(std::string_view data) {
  // Only gzip is accepted; libarchive would otherwise take an uncompressed tar too.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return Fail("gzip: invalid header");
  }
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  // The constructor is private, which rules out make_unique. From here on the reader owns the
  // handle, so each failure return below frees it through the destructor.
  std::unique_ptr<TarGzReader> reader(new TarGzReader());
  reader->handle_ = api->read_new();
  if (reader->handle_ == nullptr) {
    return Fail("libarchive: cannot create a reader");
  }
  api->support_filter_gzip(reader->handle_);
  api->support_format_tar(reader->handle_);
  // Lets a gzip stream that unpacks to zero bytes count as an archive without entries instead of
  // an unknown format.
  api->support_format_empty(reader->handle_);
  if (api->open_memory(reader->handle_, data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(ErrorText(*api, reader->handle_));
  }
  return reader;
}

TarGzReader::~TarGzReader() {
  // A non-null handle means LoadArchive succeeded in Open, and its result does not change, so it
  // can be dereferenced unchecked.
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
  // A warning still delivers a usable entry, so only worse codes end the walk.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(ErrorText(*api, handle_));
  }
  TarEntry out;
  const char* path = api->entry_pathname(entry);
  out.path = path != nullptr ? path : "";
  // A tar hard link can carry the regular file type while its content lives under another entry,
  // hence the second test.
  out.regular = api->entry_filetype(entry) == AE_IFREG && api->entry_hardlink(entry) == nullptr;
  return std::optional<TarEntry>(std::move(out));
}

Expected<std::string> TarGzReader::ReadData() {
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  std::string out;
  char buf[65536];
  while (true) {
    // Reads until a call returns 0. With 100000 bytes of content that is 65536, then 34464, then
    // 0. Any negative code fails, warnings included, and the part already read is dropped.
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

namespace {

// Returns the full length to tell libarchive that everything was consumed; a smaller number would
// mean a partial write.
la_ssize_t AppendToString(::archive*, void* client, const void* data, size_t len) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), len);
  return static_cast<la_ssize_t>(len);
}

}  // namespace

Expected<std::string> WriteZip(const std::map<std::string, std::string>& files) {
  KESTAL_TRY_ASSIGN(const ArchiveApi* api, LoadArchive(), "");
  // Declared before the writer so that it is destroyed after it: freeing an unclosed writer on an
  // error path may still call AppendToString on this string.
  std::string out;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(api->write_new(), api->write_free);
  if (!a) {
    return Fail("libarchive: cannot create a writer");
  }
  // The order counts: the zip format must be chosen before its compression, and all settings
  // precede write_open. Block size 0 turns off blocking, so the output is not padded.
  if (api->write_set_format_zip(a.get()) != ARCHIVE_OK ||
      api->write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      api->write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      api->write_open(a.get(), &out, nullptr, AppendToString, nullptr) != ARCHIVE_OK) {
    return Fail(ErrorText(*api, a.get()));
  }
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(api->entry_new(),
                                                                               api->entry_free);
  // The map iterates in name order, so entries are sorted whatever order the caller inserted them
  // in.
  for (const auto& [name, content] : files) {
    // A fresh entry per file, so no attribute carries over from the previous one.
    entry.reset(api->entry_new());
    api->entry_set_pathname(entry.get(), name.c_str());
    // The size must be set before write_header, and write_data below has to supply exactly that
    // many bytes.
    api->entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    api->entry_set_filetype(entry.get(), AE_IFREG);
    api->entry_set_perm(entry.get(), 0644);
    if (api->write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return Fail(ErrorText(*api, a.get()));
    }
    // An empty file is complete with its header. Otherwise both a negative code and a short count
    // differ from the size and fail.
    if (!content.empty() && api->write_data(a.get(), content.data(), content.size()) !=
                                static_cast<la_ssize_t>(content.size())) {
      return Fail(ErrorText(*api, a.get()));
    }
  }
  // Closing writes the zip's central directory into out, so it must happen before out is returned;
  // leaving it to the deleter would be too late.
  if (api->write_close(a.get()) != ARCHIVE_OK) {
    return Fail(ErrorText(*api, a.get()));
  }
  return out;
}

}  // namespace kestal::support
