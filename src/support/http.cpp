// libcurl behind HttpTransport. libcurl and its ~30 dependent libraries are opened
// with dlopen on the first request, so commands that never go online start fast;
// release executables link it in instead (KESTAL_LINKED_NETWORK_LIBS).
#include "support/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <cstdlib>
#include <mutex>

#include "support/ca_store.h"
#include "support/env.h"
#include "support/strings.h"

namespace kestal::support {
namespace {

// The libcurl functions that Send needs, as pointers. Both versions of LoadCurl fill the same
// table, so the code that makes requests does not depend on how the library was brought in.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

#ifdef KESTAL_LINKED_NETWORK_LIBS

// This version cannot fail; it returns Expected only to share its signature with the one that
// opens the library at run time. The static's initializer runs once even with several threads, so
// global_init is done before anyone sees the table.
Expected<const CurlApi*> LoadCurl() {
  static const CurlApi api = [] {
    const CurlApi linked{.global_init = curl_global_init,
                         .easy_init = curl_easy_init,
                         .easy_setopt = curl_easy_setopt,
                         .easy_perform = curl_easy_perform,
                         .easy_getinfo = curl_easy_getinfo,
                         .easy_cleanup = curl_easy_cleanup,
                         .easy_strerror = curl_easy_strerror,
                         .slist_append = curl_slist_append,
                         .slist_free_all = curl_slist_free_all};
    linked.global_init(CURL_GLOBAL_DEFAULT);
    return linked;
  }();
  return &api;
}

#else

// Loads the library once per process. A failure is kept in load_error and reported again by each
// later call, without another attempt.
Expected<const CurlApi*> LoadCurl() {
  static CurlApi api;
  static std::string load_error;
  static std::once_flag once;
  std::call_once(once, [] {
    // The versioned name comes first because a machine with just the runtime package usually lacks
    // the plain one. The handle is never closed, so the pointers in the table stay valid until the
    // process ends.
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      h = ::dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (h == nullptr) {
      load_error = std::string("load libcurl: ") + ::dlerror();
      return;
    }
    auto sym = [&](const char* name) { return ::dlsym(h, name); };
    api.global_init = reinterpret_cast<decltype(api.global_init)>(sym("curl_global_init"));
    api.easy_init = reinterpret_cast<decltype(api.easy_init)>(sym("curl_easy_init"));
    api.easy_setopt = reinterpret_cast<decltype(api.easy_setopt)>(sym("curl_easy_setopt"));
    api.easy_perform = reinterpret_cast<decltype(api.easy_perform)>(sym("curl_easy_perform"));
    api.easy_getinfo = reinterpret_cast<decltype(api.easy_getinfo)>(sym("curl_easy_getinfo"));
    api.easy_cleanup = reinterpret_cast<decltype(api.easy_cleanup)>(sym("curl_easy_cleanup"));
    api.easy_strerror = reinterpret_cast<decltype(api.easy_strerror)>(sym("curl_easy_strerror"));
    api.slist_append = reinterpret_cast<decltype(api.slist_append)>(sym("curl_slist_append"));
    api.slist_free_all = reinterpret_cast<decltype(api.slist_free_all)>(sym("curl_slist_free_all"));
    // With all nine checked here, callers may use the table without testing single entries.
    if (api.global_init == nullptr || api.easy_init == nullptr || api.easy_setopt == nullptr ||
        api.easy_perform == nullptr || api.easy_getinfo == nullptr || api.easy_cleanup == nullptr ||
        api.easy_strerror == nullptr || api.slist_append == nullptr ||
        api.slist_free_all == nullptr) {
      load_error = "load libcurl: missing symbols";
      return;
    }
    // Must come before the first easy_init. Inside call_once it cannot run in two threads at the
    // same time.
    api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!load_error.empty()) {
    return Fail(load_error);
  }
  return &api;
}

#endif

// Trusts the system's certificate store. Without one, only an HTTPS address fails: a
// plain HTTP request needs none.
Expected<void> SetCaStore(const CurlApi& api, CURL* h, const std::string& url) {
  const auto store = FindCaStore(ProcessEnv());
  if (!store) {
    if (ToLower(url.substr(0, 8)) == "https://") {
      return Fail(store.error());
    }
    return {};
  }
  // libcurl copies string options, so the store may go out of scope when this function returns.
  if (!store->file.empty()) {
    api.easy_setopt(h, CURLOPT_CAINFO, store->file.c_str());
  }
  if (!store->dir.empty()) {
    api.easy_setopt(h, CURLOPT_CAPATH, store->dir.c_str());
  }
  return {};
}

// State of one request, living on Send's stack and handed to the callbacks as their user pointer.
// A callback can only tell libcurl to stop, so it records the reason in one of the flags, and Send
// turns that flag into the error text.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  std::chrono::milliseconds idle_limit{0};
  bool too_large = false;
  bool headers_seen = false;
  std::chrono::steady_clock::time_point started;
  bool header_timed_out = false;
  // The last moment a byte moved either way, and the counts seen then.
  std::chrono::steady_clock::time_point last_activity;
  // Sum of the bytes received and sent at the last progress call; a different sum counts as
  // activity.
  curl_off_t moved = 0;
  bool idle_timed_out = false;

  void Touch() { last_activity = std::chrono::steady_clock::now(); }
};

// Returning anything but the full length makes libcurl end the transfer. With a limit of 100 and
// 90 bytes held, a chunk of 20 is refused whole and the body stays at 90. A limit of 0 means none.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->request->max_body_bytes != 0 &&
      t->response->body.size() + len > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, len);
  t->Touch();
  return len;
}

// libcurl calls this once per header line, line ending included and without a terminating NUL. The
// full size must be returned even for lines that are not stored, or the transfer fails.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->Touch();
  const std::string_view line(data, size * n);
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new response (after a redirect or 100-continue) starts over.
    t->response->headers.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found". HTTP/2 has no reason phrase, so just "404"
    // remains and Send adds the words.
    const size_t sp = trimmed.find(' ');
    t->response->status_text =
        sp == std::string_view::npos ? "" : std::string(trimmed.substr(sp + 1));
    return size * n;
  }
  if (trimmed.empty()) {
    // The empty line closes the header block; from here on OnProgress no longer applies the header
    // time-out.
    t->headers_seen = true;
    return size * n;
  }
  // Split at the first colon only, so a value like "12:30:00" keeps its own. Repeated headers are
  // stored as separate entries in the order received.
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                                      std::string(TrimSpace(trimmed.substr(colon + 1))));
  }
  return size * n;
}

// Called by libcurl during the transfer, about once a second even when nothing moves, so
// cancellation and both time-outs are noticed with that delay at worst. A nonzero result aborts
// the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel != nullptr && t->request->cancel->Canceled()) {
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t->headers_seen && t->request->header_timeout.count() > 0 &&
      now - t->started > t->request->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  // Uploaded bytes count as well, so a long upload is not taken for silence. The test is for a
  // difference, not an increase, because the counts can start again within one transfer, as after
  // a redirect.
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_activity = now;
  }
  if (t->idle_limit.count() > 0 && now - t->last_activity > t->idle_limit) {
    t->idle_timed_out = true;
    return 1;
  }
  return 0;
}

// "30s", "2.5s", "500ms": how the idle limit is named in its error.
std::string SecondsText(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds(1)) {
    return std::to_string(d.count()) + "ms";
  }
  std::string text = std::to_string(d.count() / 1000);
  if (const auto frac = d.count() % 1000; frac != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 2050 ms has the rest 50, which becomes
    // "1050", then "050", then "05", and the result is "2.05s".
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + "s";
}

std::string MethodWord(std::string_view method) {
  // Go's client errors name the method as "Get", "Post", ...
  std::string w = ToLower(method);
  if (!w.empty()) {
    // Relies on the first character being an ASCII letter: "GET" becomes "get", then "Get".
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
  }
  return w;
}

}  // namespace

// Names compare without regard to case and the first match wins; further headers of the same name
// are reachable only through the headers list.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  const std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) {
      return v;
    }
  }
  return std::nullopt;
}

// Runs one request to its end on the calling thread, with a handle of its own. Any HTTP status,
// 404 and 500 included, is returned as a response; an error means that the transfer itself failed.
Expected<HttpResponse> CurlTransport::Send(const HttpRequest& request) {
  KESTAL_TRY_ASSIGN(const CurlApi* api, LoadCurl(), "");
  // Checked before any setup, so a request that is already canceled never touches the network.
  if (request.cancel != nullptr && request.cancel->Canceled()) {
    return Fail(Error("context canceled", ErrorKind::kCanceled));
  }
  const std::string where = MethodWord(request.method) + " " + Quote(request.url) + ": ";
  CURL* h = api->easy_init();
  if (h == nullptr) {
    return Fail("curl: cannot create a transfer");
  }
  if (auto trusted = SetCaStore(*api, h, request.url); !trusted) {
    api->easy_cleanup(h);
    return Fail(where + trusted.error().what());
  }
  HttpResponse response;
  Transfer t{&request, &response};
  // The request's own limit goes before the transport's; if neither is positive, OnProgress skips
  // the idle check.
  t.idle_limit = request.idle_timeout.count() > 0 ? request.idle_timeout : idle_timeout_;
  t.started = std::chrono::steady_clock::now();
  t.last_activity = t.started;
  curl_slist* headers = nullptr;
  bool has_expect = false;
  for (const auto& [k, v] : request.headers) {
    // libcurl copies the line, so the temporary string may die here. The returned head must be
    // kept, since the first append creates the list.
    headers = api->slist_append(headers, (k + ": " + v).c_str());
    has_expect = has_expect || ToLower(k) == "expect";
  }
  if (!has_expect) {
    headers = api->slist_append(headers, "Expect:");  // no 100-continue round trip
  }
  // libcurl writes here while the transfer runs, so the buffer has to outlive easy_perform. It
  // starts empty so that a missing message can be told apart below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word. Without NOBODY, libcurl would wait for the
  // body that a HEAD response announces but does not carry.
  if (request.method == "HEAD") {
    api->easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  // These three methods go through here even with an empty body, so that they state a length of
  // zero.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    // Unlike other strings, this data is not copied: request.body must stay unchanged until
    // easy_perform returns. The explicit size below lets the body contain zero bytes.
    api->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line OnProgress would never run, and neither
  // cancellation nor the header and idle limits would work.
  api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect ends the transfer with an error.
    api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.timeout.count() > 0) {
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  // The default offers HTTP/2 only during the TLS handshake; plain HTTP stays at version 1.1.
  api->easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // libcurl reads the proxy variables from the environment by itself, so only the opposite choice
  // needs an option.
  if (!request.proxy_from_env) {
    api->easy_setopt(h, CURLOPT_PROXY, "");
  }
  const CURLcode rc = api->easy_perform(h);
  long status = 0;
  // The status belongs to the handle and must be read before cleanup. The header list is freed
  // only now because libcurl uses it, without a copy, during the transfer.
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(h);
  api->slist_free_all(headers);

  // An abort by a callback yields only a general code, so the recorded causes are examined before
  // libcurl's own message. Cancellation comes first and wins over whatever else went wrong
  // meanwhile.
  if (rc != CURLE_OK) {
    if (request.cancel != nullptr && request.cancel->Canceled()) {
      return Fail(Error(where + "context canceled", ErrorKind::kCanceled));
    }
    if (t.header_timed_out) {
      return Fail(Error::WithDetail(where + "timeout awaiting response headers", TransportFailure{},
                                    ErrorKind::kTimeout));
    }
    if (t.idle_timed_out) {
      return Fail(Error::WithDetail(where + "no data received for " + SecondsText(t.idle_limit),
                                    TransportFailure{}, ErrorKind::kTimeout));
    }
    if (t.too_large) {
      return Fail(Error::WithDetail(
          where + "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes",
          TransportFailure{.permanent = true}));
    }
    // The buffer's text names details such as the host or port; the general text for the code is
    // the fallback.
    const std::string reason = errbuf[0] != '\0' ? errbuf : api->easy_strerror(rc);
    const ErrorKind kind =
        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric;
    // These codes mean that no connection was made, so the server cannot have seen the request.
    // With other codes, a time-out included, it is treated as possibly having arrived.
    const bool unsent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                        rc == CURLE_COULDNT_RESOLVE_PROXY;
    return Fail(
        Error::WithDetail(where + reason, TransportFailure{.reached_server = !unsent}, kind));
  }
  response.status = static_cast<int>(status);
  // Without a space there is only a code, or nothing at all: "404" becomes "404 Not Found".
  if (response.status_text.empty() || response.status_text.find(' ') == std::string::npos) {
    response.status_text = std::to_string(status) + " " + std::string(StatusText(response.status));
  }
  return response;
}

std::optional<std::chrono::milliseconds> ParseIdleTimeout(std::string_view seconds) {
  const std::string text(TrimSpace(seconds));
  // strtod would also accept signs, exponents, hexadecimal, "inf" and "nan"; allowing only digits
  // and dots shuts them out.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end check rejects "1.2.3", where strtod stops after "1.2". The upper bound of 365 days
  // keeps the conversion to milliseconds in range.
  if (end != text.c_str() + text.size() || !(value > 0) || value > 86400.0 * 365) {
    return std::nullopt;
  }
  const auto ms = std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
  // "0.0004" rounds to 0 ms, which would switch the idle check off instead of setting a very short
  // limit.
  if (ms.count() == 0) {
    return std::nullopt;
  }
  return ms;
}

// Form encoding by bytes: "a b+c" becomes "a+b%2Bc", and a UTF-8 character becomes one %XX for
// each of its bytes.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A literal plus is already "%2B" at this point, so each remaining '+' stands for a space. A slash
// becomes "%2F", so pass single path segments, not whole paths.
std::string PathEscape(std::string_view s) { return ReplaceAll(QueryEscape(s), "+", "%20"); }

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Works as a test for the first field because each field adds at least "=". Order and
    // duplicates are kept: a="1 2" and an empty b give "a=1+2&b=".
    if (!out.empty()) {
      out += '&';
    }
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// An unlisted code yields an empty text, so callers must not count on a phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace kestal::support
