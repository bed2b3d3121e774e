// Schema patterns as deterministic automata built ahead of time. Compiling a pattern with
// RE2 when a value first reaches it costs millions of instructions for the counted
// repetitions a media-type pattern holds ({0,126}); a pattern fixed at build time is
// turned into transition tables once, by the build, and matching is then one table
// step per character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::jsonschema::detail {

/// Characters are matched by code point, as RE2 does on UTF-8 text. The patterns this
/// handles name ASCII characters only, so every other code point behaves alike and is
/// one symbol: symbols 0-127 are ASCII, kOtherSymbol is everything else.
inline constexpr int kOtherSymbol = 128;
inline constexpr int kSymbols = 129;

/// Per-state flags.
enum DfaFlag : uint8_t {
  kAcceptsNow = 1,    // a match ends here, whatever follows
  kAcceptsAtEnd = 2,  // a match ends here if the text ends here ($)
  kDead = 4,          // no match can start or go on from here
};

/// A view of the tables; the build tool emits them as constant arrays.
struct Dfa {
  const uint8_t* classes = nullptr;  // kSymbols entries: symbol → column
  const uint16_t* next = nullptr;    // state × columns → state
  const uint8_t* flags = nullptr;    // per state
  uint16_t columns = 0;
  uint16_t start = 0;  // the state at the beginning of the text
};

/// The same answer as RE2::PartialMatch(text, pattern); nullopt when `text` is not
/// well-formed UTF-8 (JSON text never is; RE2 then decides).
std::optional<bool> DfaSearch(const Dfa& dfa, std::string_view text);

/// Tables built from a pattern, owning their storage.
struct DfaTables {
  std::vector<uint8_t> classes;
  std::vector<uint16_t> next;
  std::vector<uint8_t> flags;
  uint16_t columns = 0;
  uint16_t start = 0;
  [[nodiscard]] Dfa view() const {
    return {classes.data(), next.data(), flags.data(), columns, start};
  }
};

/// Builds the automaton of an RE2 pattern, or nullopt (with the reason in `why`) when the
/// pattern uses what this does not handle: Unicode classes or literals outside ASCII,
/// flags, named groups, \b and other assertions but ^ and $, or an automaton past a few
/// thousand states. Such a pattern stays with RE2.
std::optional<DfaTables> BuildDfa(std::string_view pattern, std::string* why = nullptr);

}  // namespace kestal::jsonschema::detail
