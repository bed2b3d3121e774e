// Key names: ASCII-safe, no doubled dashes, at most 255 bytes.
#include "identity/key_name.h"

#include "support/strings.h"

namespace kestal::identity::auth {
namespace {

// Length of the UTF-8 sequence at s[i]; an invalid byte counts as one character.
size_t CharLength(std::string_view s, size_t i) {
  // Unsigned, as bytes above 0x7F would be negative where char is signed and miss the ranges
  // below.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  } else {
    return 1;
  }
  // A sequence cut short by the end of the text counts byte by byte; this also keeps the reads
  // below within s.
  if (i + n > s.size()) {
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      return 1;
    }
  }
  // Overlong and surrogate forms are invalid: one replacement character per byte.
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
      (b == 0xF4 && b1 > 0x8F)) {
    return 1;
  }
  return n;
}

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string_view TrimDashDot(std::string_view s) {
  while (!s.empty() && (s.front() == '-' || s.front() == '.')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '-' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// A character outside the kept set becomes one "-", however many bytes it has: "Zoë's PC" maps to
// "Zo--s-PC" and then collapses to "Zo-s-PC".
std::string BuildApiKeyName(std::string_view host) {
  std::string_view h = support::TrimSpace(host);
  if (h.size() >= 6 && h.ends_with(".local")) {
    h.remove_suffix(6);
  }
  std::string mapped;
  for (size_t i = 0; i < h.size();) {
    const size_t n = CharLength(h, i);
    mapped += (n == 1 && Kept(h[i])) ? h[i] : '-';
    i += n;
  }
  while (mapped.find("--") != std::string::npos) {
    mapped = support::ReplaceAll(mapped, "--", "-");
  }
  // A view into mapped, which must not change until the name is built.
  const std::string_view core = TrimDashDot(mapped);
  if (core.empty()) {
    return "cli-default";
  }
  std::string name = "cli-" + std::string(core);
  if (name.size() >= 256) {
    name.resize(255);
    // The core starts with neither "-" nor ".", so this stops before it reaches the "cli-" prefix.
    while (!name.empty() && (name.back() == '-' || name.back() == '.')) {
      name.pop_back();
    }
  }
  return name;
}

}  // namespace kestal::identity::auth
