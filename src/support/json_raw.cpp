// A forward scanner over JSON text that finds value spans without building a
// tree.
#include "support/json_raw.h"

#include <nlohmann/json.hpp>

namespace kestal::support {
namespace {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[nodiscard]] char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // Skips one string token starting at the quote; false when unterminated.
  bool SkipString() {
    if (Peek() != '"') {
      return false;
    }
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // The span of the value at the cursor; the cursor moves past it. Iterative,
  // so deep nesting cannot exhaust the stack.
  std::optional<std::string_view> Value() {
    SkipSpace();
    const size_t start = pos_;
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!SkipString()) {
          return std::nullopt;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          break;  // the end of an enclosing container
        }
        --depth;
        ++pos_;
      } else if (c == ',' || IsSpace(c)) {
        if (depth == 0) {
          break;
        }
        ++pos_;
      } else {
        ++pos_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) {
        break;
      }
    }
    if (depth != 0 || pos_ == start) {
      return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

  // A member's decoded key at the cursor.
  std::optional<std::string> Key() {
    SkipSpace();
    const size_t start = pos_;
    if (!SkipString()) {
      return std::nullopt;
    }
    const auto decoded = nlohmann::json::parse(text_.substr(start, pos_ - start), nullptr, false);
    if (!decoded.is_string()) {
      return std::nullopt;
    }
    return decoded.get<std::string>();
  }

  // The member `key` of the object at the cursor (last one wins).
  std::optional<std::string_view> Member(const std::string& key) {
    if (!Eat('{')) {
      return std::nullopt;
    }
    std::optional<std::string_view> found;
    if (Eat('}')) {
      return found;
    }
    do {
      const auto name = Key();
      if (!name || !Eat(':')) {
        return std::nullopt;
      }
      const auto value = Value();
      if (!value) {
        return std::nullopt;
      }
      if (*name == key) {
        found = value;
      }
    } while (Eat(','));
    return Eat('}') ? found : std::nullopt;
  }

  // Element `index` of the array at the cursor.
  std::optional<std::string_view> Element(size_t index) {
    if (!Eat('[')) {
      return std::nullopt;
    }
    if (Eat(']')) {
      return std::nullopt;
    }
    size_t i = 0;
    do {
      const auto value = Value();
      if (!value) {
        return std::nullopt;
      }
      if (i++ == index) {
        return value;
      }
    } while (Eat(','));
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> RawJsonAt(std::string_view text,
                                          const std::vector<JsonStep>& path) {
  std::string_view current = text;
  for (const auto& step : path) {
    Scanner scanner(current);
    const auto next = std::holds_alternative<std::string>(step)
                          ? scanner.Member(std::get<std::string>(step))
                          : scanner.Element(std::get<size_t>(step));
    if (!next) {
      return std::nullopt;
    }
    current = *next;
  }
  Scanner whole(current);
  return whole.Value();
}

}  // namespace kestal::support
