// After a deploy: offer to add the deployed URL to identity.webApps of the local agent
// cards of the agents the web app calls.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "support/error.h"

namespace kestal::deploy {

/// The card schema's limits on identity.webApps.
inline constexpr size_t kMaxWebApps = 25;
inline constexpr size_t kMaxWebAppLabel = 80;

using CardPaths = std::map<std::string, std::string>;  // agent name -> card path

/// "<agent>=<path>" values; a later value for the same agent replaces an earlier one.
[[nodiscard]] Expected<CardPaths> parseCardPathFlags(const std::vector<std::string>& values);

/// An absolute path unchanged, anything else joined to base and cleaned.
std::filesystem::path resolveAbs(const std::filesystem::path& base, const std::string& path);

/// The agent's card on disk: the override, else agentCardPaths, else the sibling
/// directory named after the agent; empty when there is none (with a warning when a
/// configured path is missing).
std::filesystem::path resolveLocalCardPath(const std::filesystem::path& cwd,
                                           const std::string& agent,
                                           const CardPaths& agent_card_paths,
                                           const CardPaths& overrides, std::ostream& warnings);

/// The indent unit of a card: the leading white space of the line after the first "{",
/// or two spaces.
std::string detectIndent(std::string_view card);

struct CardWebApp {
  bool present = false;  // an entry with exactly this url exists
  std::string indent;    // detectIndent of the card
};
[[nodiscard]] Expected<CardWebApp> cardContainsWebApp(std::string_view card, std::string_view url);

/// identity.webApps already holds the maximum number of entries.
[[nodiscard]] Expected<bool> cardWebAppsAtCap(std::string_view card);

/// The card with {"url", "label"} appended to identity.webApps. Only the entry is added:
/// the members keep their order and the text around them stays as written. An identity or
/// webApps that has to be made goes at the end of its object (one of another type is
/// replaced where it stands). New text follows the card's layout: lines indented with
/// `indent` (two spaces when empty) in a card that spans lines, compact in a one-line card;
/// "<", ">" and "&" in strings are written as \u003c, \u003e and \u0026.
[[nodiscard]] Expected<std::string> insertWebApp(std::string_view card, std::string_view url,
                                                 std::string_view label, std::string_view indent);

struct CardUpdate {
  std::filesystem::path cwd;  // the web app's project directory; its name is the label
  std::vector<std::string> agents;
  CardPaths agent_card_paths;
  CardPaths overrides;
  std::string url;
};

/// Asks on the context's streams, agent by agent, to add the URL to its local card. Every
/// problem is a warning (on the error stream) and the loop goes on; only Ctrl-C at the
/// question ends it, with the cancellation error. The prompt and "Updated" lines go to the
/// output stream.
[[nodiscard]] Expected<void> maybeUpdateLocalAgentCards(Context& ctx, const CardUpdate& update);

}  // namespace kestal::deploy
