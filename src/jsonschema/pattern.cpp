// Lazily compiled schema patterns.
#include "jsonschema/pattern.h"

#include <re2/re2.h>

namespace kestal::jsonschema::detail {

LazyPattern::LazyPattern(std::string source, std::string where, const Dfa* dfa)
    : source_(std::move(source)), where_(std::move(where)), dfa_(dfa) {}

// Defined here, where RE2 is a complete type: the header only forward-declares it, and destroying
// re_ needs the full class.
LazyPattern::~LazyPattern() = default;

const re2::RE2* LazyPattern::Get() const {
  std::call_once(once_, [this] {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(source_, options);
    if (re->ok()) {
      re_ = std::move(re);
    } else {
      // Written inside the call_once, so a caller that got null from Get can read it without a
      // lock.
      error_ = where_ + ": invalid regular expression: " + re->error();
    }
  });
  return re_.get();
}

LazyPattern::Found LazyPattern::Search(std::string_view text) const {
  if (dfa_ != nullptr) {
    // An empty result from the automaton decides nothing, and the search falls through to RE2.
    if (const auto found = DfaSearch(*dfa_, text)) {
      return *found ? Found::kMatch : Found::kNoMatch;
    }
  }
  const RE2* re = Get();
  if (re == nullptr) {
    return Found::kInvalid;
  }
  return RE2::PartialMatch(text, *re) ? Found::kMatch : Found::kNoMatch;
}

}  // namespace kestal::jsonschema::detail
