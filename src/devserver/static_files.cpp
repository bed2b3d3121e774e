// Static files for the dev server.
#include "devserver/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "support/fs.h"
#include "support/html.h"
#include "support/http.h"
#include "support/random.h"
#include "support/strings.h"

namespace kestal::devserver {
namespace {

// Answers a request with a file, a directory listing, a redirect or a short error text. ServeFile
// maps the URL path to a path below the root, opens it and settles the canonical form of the URL;
// regular files then go to ServeContent, and directories without a usable index.html to
// ServeListing. ServeContent decides between 304, 416, 206 and the whole file. An OpenFile holds
// the descriptor along the way until FileBody is given it, so an early return closes it.
void Plain(support::ResponseWriter& w, int status, std::string_view text) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Body(std::string(text) + "\n");
}

// A path that runs through a regular file (ENOTDIR) or is too long cannot name anything here, so
// both count as not found rather than as server errors.
void ErrorForErrno(support::ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
    Plain(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    Plain(w, 403, "403 Forbidden");
  } else {
    Plain(w, 500, "500 Internal Server Error");
  }
}

// Relative redirect that keeps the query, as browsers resolve it against the
// request.
void LocalRedirect(support::ResponseWriter& w, const support::ServerRequest& r,
                   std::string target) {
  if (!r.raw_query.empty()) {
    target += "?" + r.raw_query;
  }
  w.SetStatus(301);
  w.SetHeader("Location", target);
}

// Trailing slashes are dropped first, so "/docs/" and "/docs" both give "docs"; "/" gives an empty
// name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// True when the client's copy is still current. A missing, malformed or partly parsed date gives
// false, so the file is sent in full. Equal times count as unmodified, which matters because the
// date sent as Last-Modified comes back here in whole seconds.
bool NotModifiedSince(const support::ServerRequest& r, time_t mtime) {
  const std::string since(r.Header("If-Modified-Since"));
  if (since.empty() || mtime <= 0) {
    return false;
  }
  std::tm tm{};
  const char* end = ::strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') {
    return false;
  }
  // The header is in GMT, so timegm is needed; mktime would shift the result by the local time
  // zone.
  return mtime <= ::timegm(&tm);
}

std::string HtmlEscape(std::string_view s) {
  return support::HtmlEscape(s, support::kHtmlNumericQuotes);
}

// Text without control bytes reads as plain text; anything else is binary.
std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (const char ch : data) {
    // Where char is signed, bytes from 0x80 up would be negative and pass as control bytes,
    // turning UTF-8 text into binary.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeListing(const std::filesystem::path& dir, support::ResponseWriter& w) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // The slash makes the link point straight at the directory's canonical URL, with no redirect
    // on the way. An error while asking for the type gives false, and the entry is listed as a
    // file.
    if (entry.is_directory(type_ec)) {
      name += "/";
    }
    names.push_back(std::move(name));
  }
  if (ec) {
    Plain(w, 500, "Error reading directory");
    return;
  }
  // Directory iteration has no defined order. The slash is already part of the name, so it takes
  // part in the comparison.
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // The link needs both escapes in this order: first for the URL, then for the HTML attribute
    // around it. The visible text needs only the HTML one.
    body +=
        "<a href=\"" + HtmlEscape(support::PathEscape(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Body(std::move(body));
}

// The parts of a file a GET answers with, from its Range header. Unknown units and bad
// syntax get the whole file, which a server may always send; so do several ranges that
// add up to more than the file (overlaps that would multiply the bytes sent).
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  // Both ends are inclusive, so first 0 and last 0 is one byte.
  [[nodiscard]] uint64_t length() const { return last - first + 1; }
};

struct RangeChoice {
  enum class Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;  // kPartial: one or more, in the order asked
};

// Parses a plain decimal number; signs, spaces and empty text are refused. At most 18 digits stay
// below 10^18, so the multiplication cannot overflow 64 bits.
std::optional<uint64_t> Digits(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 18) {
    return std::nullopt;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// For a size of 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999, and "bytes=-200"
// gives 800 to 999. Returning {} means the whole file, which is also the result without a Range
// header.
RangeChoice ChooseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    return {};
  }
  // Starts as unsatisfiable and turns partial at the first range that fits. Ranges outside the
  // file are skipped, so "bytes=5000-,0-9" on 1000 bytes still yields 0 to 9.
  RangeChoice chosen{RangeChoice::Kind::kUnsatisfiable, {}};
  uint64_t total = 0;
  for (const std::string& raw : support::Split(header.substr(kUnit.size()), ",")) {
    const std::string_view spec = support::TrimSpace(raw);
    const size_t dash = spec.find('-');
    if (spec.empty() || dash == std::string_view::npos) {
      return {};
    }
    const std::string_view from = spec.substr(0, dash);
    const std::string_view to = spec.substr(dash + 1);
    ByteRange one;
    if (from.empty()) {
      const auto suffix = Digits(to);
      if (!suffix) {
        return {};
      }
      // A suffix of zero bytes selects nothing, and an empty file has no last byte: size - 1 below
      // would wrap around.
      if (*suffix == 0 || size == 0) {
        continue;
      }
      // A suffix longer than the file is cut to the file: "-5000" of 1000 bytes starts at 0.
      one.first = size - std::min(*suffix, size);
      one.last = size - 1;
    } else {
      const auto first = Digits(from);
      // An open end becomes the largest value and is clipped to the last byte below, so it needs
      // no branch of its own.
      const auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : Digits(to);
      if (!first || !last || *last < *first) {
        return {};
      }
      if (*first >= size) {
        continue;
      }
      one.first = *first;
      one.last = std::min(*last, size - 1);
    }
    total += one.length();
    // On 1000 bytes, "0-599,400-999" adds up to 1200 and gets the whole file. Checking after each
    // range also keeps the sum from overflowing and bounds the list.
    if (total > size) {
      return {};
    }
    chosen.kind = RangeChoice::Kind::kPartial;
    chosen.ranges.push_back(one);
  }
  return chosen;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(size);
}

// Several ranges as one multipart/byteranges body; false (nothing set) when the file
// cannot be read, the parts are too large to hold or no boundary can be drawn.
bool MultipartRanges(int fd, const std::vector<ByteRange>& ranges, uint64_t size,
                     std::string_view type, support::ResponseWriter& w) {
  // The parts are read into memory, so a client could ask for a large file several
  // times over in one response: past a bound, the whole file goes out from the kernel.
  constexpr uint64_t kMaxMultipartBytes = 256 << 10;
  uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    total += range.length();
  }
  if (total > kMaxMultipartBytes) {
    return false;
  }
  auto random = support::RandomBytes(12);
  if (!random) {
    return false;
  }
  // Twelve random bytes become 24 hex digits. A fresh random boundary makes it very unlikely that
  // the file's own bytes contain the delimiter.
  std::string boundary;
  for (const unsigned char c : *random) {
    constexpr char kHex[] = "0123456789abcdef";
    boundary += kHex[c >> 4];
    boundary += kHex[c & 15];
  }
  std::string body;
  for (const ByteRange& range : ranges) {
    // The line break before a delimiter belongs to the delimiter and not to the part's data, so
    // the first part has none.
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + std::string(type) +
            "\r\nContent-Range: " + ContentRange(range, size) + "\r\n\r\n";
    const size_t at = body.size();
    body.resize(at + range.length());
    // pread leaves the file offset alone and takes the ranges in any order. A short read, as when
    // the file has shrunk since fstat, fails the whole attempt; the response is set only after the
    // loop, so the caller can still send something else.
    if (::pread(fd, body.data() + at, range.length(), static_cast<off_t>(range.first)) !=
        static_cast<ssize_t>(range.length())) {
      return false;
    }
  }
  body += "\r\n--" + boundary + "--\r\n";
  w.SetStatus(206);
  w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Body(std::move(body));
  return true;
}

// Owns a descriptor until it is handed on.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does nothing and closing is up to the receiver.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opening without blocking: a FIFO under web/ must not hang the request.
int OpenForServing(const char* path, int dir_fd = AT_FDCWD) {
  return ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void ServeContent(const support::ServerRequest& r, OpenFile& file, std::string_view name,
                  const struct stat& st, support::ResponseWriter& w) {
  // Checked before the range, so a current copy gets 304 even when a Range header came along.
  if (NotModifiedSince(r, st.st_mtime)) {
    w.SetStatus(304);
    return;
  }
  std::string_view type = ContentTypeByExtension(std::filesystem::path(name).filename());
  char head[512];
  if (type.empty()) {
    // Only names without a known extension cost this read. A failed read or an empty file is
    // sniffed as empty data, which counts as plain text.
    const ssize_t n = ::pread(file.get(), head, sizeof head, 0);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  const std::string modified = HttpDate(st.st_mtime);
  w.SetHeader("Content-Type", std::string(type));
  w.SetHeader("Last-Modified", modified);
  w.SetHeader("Accept-Ranges", "bytes");
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string_view if_range = r.Header("If-Range");
  // A range is honoured only if the client's partial copy has exactly the date sent as
  // Last-Modified. Any other If-Range value, an entity tag included, gets the whole file, so old
  // and new bytes are not joined.
  const RangeChoice range = (if_range.empty() || if_range == modified)
                                ? ChooseRange(r.Header("Range"), size)
                                : RangeChoice{};
  if (range.kind == RangeChoice::Kind::kUnsatisfiable) {
    w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    Plain(w, 416, "416 requested range not satisfiable");
  } else if (range.kind == RangeChoice::Kind::kPartial && range.ranges.size() == 1) {
    const ByteRange& one = range.ranges.front();
    w.SetStatus(206);
    w.SetHeader("Content-Range", ContentRange(one, size));
    w.FileBody(file.release(), static_cast<off_t>(one.first), static_cast<size_t>(one.length()));
  } else if (range.kind != RangeChoice::Kind::kPartial ||
             !MultipartRanges(file.get(), range.ranges, size, type, w)) {
    // Reached for a whole file and when the multipart body failed. MultipartRanges only borrows
    // the descriptor, so it is still there to release.
    w.FileBody(file.release(), 0, static_cast<size_t>(size));
  }
}

}  // namespace

std::string_view ContentTypeByExtension(const std::filesystem::path& name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Lowercased to match the table, so "LOGO.PNG" is an image. Only the last extension counts:
  // "app.min.js" looks up ".js". A name such as ".css" has no extension at all.
  const std::string ext = support::ToLower(name.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) {
      return type;
    }
  }
  return "";
}

void ServeFile(const std::filesystem::path& root, const support::ServerRequest& r,
               support::ResponseWriter& w) {
  const std::string& url_path = r.path.empty() ? std::string("/") : r.path;
  // "/docs/index.html" goes to "/docs/", so a page has one URL. This happens before the file
  // system is asked, whether or not the file exists.
  if (url_path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  // c_str() below would end at the NUL and open a different, shorter path than the one requested.
  if (url_path.find('\0') != std::string::npos) {
    Plain(w, 404, "404 page not found");
    return;
  }
  // One open and one fstat per file: the descriptor answers every later question.
  const std::string file = root.native() + support::CleanRequestPath(url_path);
  OpenFile fd(OpenForServing(file.c_str()));
  struct stat st {};
  // fstat runs only after a successful open, so errno belongs to the call that failed.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    ErrorForErrno(w, errno);
    return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  // Without the slash, relative links in the page would resolve against the parent. "/docs" is
  // sent to "docs/", which the browser resolves to "/docs/".
  if (is_dir && !url_path.ends_with("/")) {
    LocalRedirect(w, r, BaseName(url_path) + "/");
    return;
  }
  if (!is_dir && url_path.ends_with("/")) {
    // The browser treats "/a.txt/" as a directory, so the target has to step out of it first:
    // "../a.txt" resolves to "/a.txt".
    LocalRedirect(w, r, "../" + BaseName(url_path));
    return;
  }
  if (!is_dir) {
    if (!S_ISREG(st.st_mode)) {
      Plain(w, 404, "404 page not found");  // a FIFO or device would block the reader
      return;
    }
    ServeContent(r, fd, file, st, w);
    return;
  }
  // Opened relative to the directory's descriptor, so it comes from the very directory examined
  // above even if the path is renamed meanwhile.
  OpenFile index(OpenForServing("index.html", fd.get()));
  struct stat index_st {};
  // Any failure here, or an index.html that is not a regular file, falls through to the listing
  // instead of an error.
  if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
    ServeContent(r, index, "index.html", index_st, w);
    return;
  }
  ServeListing(file, w);
}

}  // namespace kestal::devserver
