// The one entry point for commands that need a validated card (check, run, publish,
// register), with the shim that still accepts the old `skills` key.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "card/validate.h"
#include "support/error.h"

namespace kestal::card {

/// Reads and validates the card at `path`. A card with the old top-level `skills` key
/// is validated as if it were `tags` (a deprecation note goes to `warnings`, normally
/// standard error); the file on disk is never changed. A missing or unreadable file is
/// a finding, not a failure. `result.card` is the card as validated.
ValidationResult validateCardWithLegacyShim(const std::filesystem::path& path,
                                            std::ostream& warnings);

/// Renames `skills` to `tags` (or drops it when `tags` exists), writing the note to
/// `warnings`. Returns the card re-serialised compactly with sorted keys, or `data`
/// unchanged when there is no `skills`. Fails with "parse agent-card: ..." when `data`
/// is not a JSON object.
[[nodiscard]] Expected<std::string> preprocessAgentCard(std::string_view data,
                                                        const std::filesystem::path& path,
                                                        std::ostream& warnings);

}  // namespace kestal::card
