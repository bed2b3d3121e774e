// Regular expressions of a schema, compiled on first use: a document such as an agent
// card reaches few of the patterns its schema carries, and compiling all of them up
// front cost more than the whole validation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jsonschema/dfa.h"

namespace re2 {
class RE2;
}

namespace kestal::jsonschema::detail {

class LazyPattern {
 public:
  /// `where` is the pattern's location in the schema document, for error messages.
  /// `dfa`, when given, is the same pattern's automaton built ahead of time (it must
  /// outlive this): searches use it and RE2 never compiles the pattern.
  LazyPattern(std::string source, std::string where, const Dfa* dfa = nullptr);
  ~LazyPattern();
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  [[nodiscard]] const std::string& source() const { return source_; }
  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] const Dfa* dfa() const { return dfa_; }

  enum class Found { kMatch, kNoMatch, kInvalid };
  /// Whether the pattern matches anywhere in `text` (RE2::PartialMatch); kInvalid when
  /// the pattern does not compile.
  [[nodiscard]] Found Search(std::string_view text) const;
  /// The compiled expression, or null when the source is not a valid RE2 expression.
  /// Safe to call from several threads; only the first call compiles.
  [[nodiscard]] const re2::RE2* Get() const;
  /// "<where>: invalid regular expression: <reason>" after Get returned null.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string source_;
  std::string where_;
  const Dfa* dfa_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
  mutable std::string error_;
};

}  // namespace kestal::jsonschema::detail
