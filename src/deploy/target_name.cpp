// Deploy target names.
#include "deploy/target_name.h"

#include <re2/re2.h>

#include "support/strings.h"

namespace kestal::deploy {

Expected<void> ValidateTargetName(std::string_view name) {
  if (name.empty()) {
    return Fail("name is required");
  }
  // Compiled on first use, not at start-up.
  static const RE2 kPattern("^[a-z0-9][a-z0-9_-]*$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern)) {
    return Fail(
        support::Quote(name) +
        " must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)");
  }
  return {};
}

}  // namespace kestal::deploy
