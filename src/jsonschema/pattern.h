// Regular expressions of a schema, compiled on first use: a document such as an agent
// card reaches few of the patterns its schema carries, and compiling all of them up
// front cost more than the whole validation.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace re2 {
class RE2;
}

namespace kestal::jsonschema::detail {

class LazyPattern {
 public:
  /// `where` is the pattern's location in the schema document, for error messages.
  LazyPattern(std::string source, std::string where);
  ~LazyPattern();
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  [[nodiscard]] const std::string& source() const { return source_; }
  /// The compiled expression, or null when the source is not a valid RE2 expression.
  /// Safe to call from several threads; only the first call compiles.
  [[nodiscard]] const re2::RE2* Get() const;
  /// "<where>: invalid regular expression: <reason>" after Get returned null.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string source_;
  std::string where_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
  mutable std::string error_;
};

}  // namespace kestal::jsonschema::detail
