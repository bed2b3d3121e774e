// The part layout every form parser accepts: CRLF line ends, a quoted field name.
#include "support/multipart.h"

#include "support/hash.h"
#include "support/random.h"

namespace kestal::support {
namespace {

// Builds a form body by appending to one string: a field adds its delimiter, header and value, and
// the closing delimiter comes last. Names get a backslash before quotes and backslashes; values
// are copied as they are.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

Expected<MultipartForm> MultipartForm::Create() {
  // 30 bytes become 60 hex digits, within the 70 characters a boundary may have.
  KESTAL_TRY_ASSIGN(const std::string bytes, RandomBytes(30), "multipart boundary");
  return MultipartForm(HexEncode(bytes));
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  // The CRLF belongs to the delimiter, not to the value before it, so the first delimiter goes
  // without.
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n\r\n";
  body_ += value;
}

std::string MultipartForm::Finish() {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "--\r\n";
  return std::move(body_);
}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

}  // namespace kestal::support
