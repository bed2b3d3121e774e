// Lazily compiled schema patterns.
#include "jsonschema/pattern.h"

#include <re2/re2.h>

namespace kestal::jsonschema::detail {

LazyPattern::LazyPattern(std::string source, std::string where)
    : source_(std::move(source)), where_(std::move(where)) {}

LazyPattern::~LazyPattern() = default;

const re2::RE2* LazyPattern::Get() const {
  std::call_once(once_, [this] {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(source_, options);
    if (re->ok()) {
      re_ = std::move(re);
    } else {
      error_ = where_ + ": invalid regular expression: " + re->error();
    }
  });
  return re_.get();
}

}  // namespace kestal::jsonschema::detail
